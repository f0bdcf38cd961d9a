// The link opener: opens an address with the system's default handler when
// it matches the opener's address scope and names no application, and shows
// files selected in the desktop's file manager. Reached as
// facility:opener/{open_url,reveal_item_in_dir}; its page script hands clicks
// on outward links to open_url. Main thread.
#pragma once

#include <functional>
#include <string>

#include "core/expected.hpp"
#include "shell/facility.hpp"

namespace zozide::shell {

// Opens an address outside the application. The default asks GIO for the
// scheme's default application.
using OpenHandler = std::function<Expected<void>(const std::string& address)>;
Expected<void> open_with_default_application(const std::string& address);

class LinkOpener final : public Facility {
public:
    explicit LinkOpener(OpenHandler open = open_with_default_application) : open_(std::move(open)) {}
    std::string_view name() const override { return "opener"; }
    std::string_view page_script() const override { return page_scripts.opener; }
    bool handle(FacilityRequest& request) override;

private:
    void open_url(FacilityRequest& request);
    OpenHandler open_;
};

}  // namespace zozide::shell
