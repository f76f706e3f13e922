// File and text services the shell needs beyond the standard library, defined by the system
// layer (linux/: GIO and GLib). Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

// Copies `from` to `to` as the system copies best (a clone or an in-kernel copy where it can),
// replacing an existing `to`; a symbolic link at `from` is copied as a link, never followed.
// Fails with the system's message.
[[nodiscard]] Result<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to);

// `text` in upper case by the Unicode case mapping ("ß" becomes "SS"); none when `text` is not
// valid UTF-8 (a NUL byte included).
[[nodiscard]] std::optional<std::string> upper_case(std::string_view text);

}  // namespace platform
