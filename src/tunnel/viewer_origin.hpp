// The origin of the application's own page, the only Origin that the
// loopback endpoint serves. Shared by the tunnel (which checks it) and the
// shell (which serves the page from it). Constant; any thread.
#pragma once

namespace zozide {

inline constexpr const char* viewer_origin = "zozide://localhost";

}  // namespace zozide
