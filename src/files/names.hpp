// The names of transferred files: the local name that a download is saved
// under, the remote name that an upload is sent under, and the numbered
// variants that keep a download from replacing an existing file. Pure
// functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zozide::files {

// The saved name: the text after the last "/" or "\" of `remote_path` (all of
// it when it has neither), or "download.bin" when that is empty, "." or "..",
// or holds a ":" or a NUL byte (which no Linux file name can hold).
std::string download_name(std::string_view remote_path);

// The last component of the local path `local_path` ("/" separates; empty and
// "." components are passed over), or nothing when there is none or it is "..".
std::optional<std::string> upload_name(std::string_view local_path);

// The longest file name most Linux file systems take, in bytes.
inline constexpr std::size_t max_name_bytes = 255;

// `name` with " ({n})" before its extension; `n` == 0 gives `name` itself. A
// double extension of a packed tar file (".tar.gz", ".tar.xz", ...) stays
// together; a leading dot does not start an extension. The result fits
// `max_bytes`: a longer one keeps its extension and number and loses the end
// of its stem, cut between UTF-8 characters (an extension longer than half of
// that room counts as none, and the whole name is cut).
std::string numbered_name(std::string_view name, unsigned n, std::size_t max_bytes = max_name_bytes);

}  // namespace zozide::files
