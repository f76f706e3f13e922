// Writing a whole buffer to a descriptor: the one loop behind every writer of the shell (the log,
// the panic reports, the updater's download, the headless window's saved files).
#pragma once

#include <string_view>

namespace platform {

// Writes all of `data` to `fd`, retrying short writes and EINTR (a signal during a report must
// not cut it short). Returns 0 once everything is written, else the errno of the write that
// failed; a write that takes no byte of a non-empty rest fails with EIO rather than being
// retried for ever. Allocates nothing and takes no lock, so the panic paths may use it. Any
// thread.
[[nodiscard]] int write_all(int fd, std::string_view data) noexcept;

}  // namespace platform
