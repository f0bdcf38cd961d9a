// The dialog facility: message, open and save dialogs (GTK's native file
// chooser), reached as facility:dialog/{message,open,save}. The dialogs run
// on the GTK main thread without blocking its loop: each call answers when
// its dialog closes. Its page script replaces alert() with the message dialog
// and confirm() with a request that no grant names.
#pragma once

#include "shell/facility.hpp"

namespace zozide::shell {

class DialogFacility final : public Facility {
public:
    std::string_view name() const override { return "dialog"; }
    std::string_view page_script() const override { return page_scripts.dialog; }
    bool handle(FacilityRequest& request) override;
};

}  // namespace zozide::shell
