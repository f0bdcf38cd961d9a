// Placeholder until the store lands.
#include "store/store.hpp"

namespace zozide::store {
std::vector<Node> load_nodes() { return {}; }
Expected<Node> find_node(std::string_view) { return make_error("Not paired with that device."); }
void list_nodes(CommandCall call) { call.responder.ok_text("[]"); }
void forget(CommandCall call) { call.responder.ok(nullptr); }
}  // namespace zozide::store
