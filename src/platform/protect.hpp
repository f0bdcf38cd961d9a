// Per-user data protection of device tokens at rest (the Linux form of
// DPAPI). The protected form is text: a version prefix that no device token
// can be mistaken for, then Base64 of nonce, AES-256-GCM ciphertext and tag,
// under a per-user 256-bit key kept in the Secret Service when one answers and
// otherwise in a key file of the user's data folder. Any thread; the key is
// fetched or created under an internal once-only guard.
#pragma once

#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace zozide::platform {

// True when `stored` carries the protected form's prefix.
bool is_protected(std::string_view stored);

// The protected form of `token`; an error text when no key can be had.
Expected<std::string> protect(std::string_view token);

// The clear token of a stored value: a value without the prefix is a clear
// token and is given back unchanged; a protected value that cannot be opened
// (key gone, another user's file, damaged text) gives an error text.
Expected<std::string> unprotect(std::string_view stored);

}  // namespace zozide::platform
