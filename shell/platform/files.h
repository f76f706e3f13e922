// File and text services the shell needs beyond the standard library, defined by the system
// layers (posix/: opening a regular file; linux/: GIO and GLib). Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace platform {

// Opens `path` with the open(2) `flags` (and `mode` when they create it), close-on-exec, as a
// regular file only: opening never waits (a pipe without a peer, a device, a terminal never
// becomes the controlling one), and a pipe, a device, a socket or a folder found at `path`
// (another program may write the folder) is an error. The returned descriptor blocks as usual.
// The error is the cause alone ("not a regular file", or the system's message), for callers that
// name the file in their own words.
[[nodiscard]] Result<UniqueFd> open_regular_file(const std::filesystem::path& path, int flags, unsigned mode = 0);

// What the open file `fd` is now, for a writer that keeps a file open under a name others may
// move or replace: its size in bytes, and whether `path` still names that very file (the same
// device and inode; links followed). `path` naming nothing or another file is no error. Fails with
// the system's message when `fd` cannot be examined.
struct OpenFileState {
  std::uintmax_t size = 0;
  bool named_by_path = false;
};
[[nodiscard]] Result<OpenFileState> examine_open_file(int fd, const std::filesystem::path& path);

// Copies `from` to `to` as the system copies best (a clone or an in-kernel copy where it can),
// replacing an existing `to`; a symbolic link at `from` is copied as a link, never followed.
// Fails with the system's message; at once, never waiting, when `from` or what stands at `to` is
// no regular file (a pipe, a device, a folder).
[[nodiscard]] Result<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to);

// `text` in upper case by the Unicode case mapping ("ß" becomes "SS"); none when `text` is not
// valid UTF-8 (a NUL byte included).
[[nodiscard]] std::optional<std::string> upper_case(std::string_view text);

}  // namespace platform
