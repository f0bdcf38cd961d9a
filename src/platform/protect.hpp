// Per-user data protection of device tokens at rest (the Linux form of
// DPAPI). The protected form is text: a version prefix that no device token
// can be mistaken for, then Base64 of nonce, AES-256-GCM ciphertext and tag,
// under a per-user 256-bit key kept in the Secret Service when one answers and
// otherwise in a key file of the user's data folder. The keys are fetched (or
// made) once per process; the fetch may wait on the Secret Service for up to
// its limit, so it runs on the task pool, early at start-up, and nothing on
// the main thread waits for it: there, only protect_if_key_at_hand is used.
#pragma once

#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace zozide::platform {

// Fetches this user's keys, once per process; later calls return at once,
// calls during the fetch wait for it. Blocking: task pool only.
void fetch_token_keys();

// Starts fetch_token_keys on the task pool and returns at once.
void fetch_token_keys_on_pool();

// True once the keys have been fetched (whether or not a key was found).
bool token_keys_fetched();

// True when `stored` carries the protected form's prefix.
bool is_protected(std::string_view stored);

// The protected form of `token`; an error text when no key can be had.
// Fetches the keys first: task pool only.
Expected<std::string> protect(std::string_view token);

// As protect, but never waits: the error "The token key has not been fetched
// yet." while the keys are not fetched. Any thread.
Expected<std::string> protect_if_key_at_hand(std::string_view token);

// The clear token of a stored value: a value without the prefix is a clear
// token and is given back unchanged; a protected value that cannot be opened
// (key gone, another user's file, damaged text) gives an error text. Fetches
// the keys first when the value is protected: task pool only.
Expected<std::string> unprotect(std::string_view stored);

}  // namespace zozide::platform
