// UTF-8 of outside origin (a child's output, a path, an HTTP status line, an archive's entry
// names, what a parser quotes) made fit to log, show or compare: the one decoder of the shell.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// `bytes` as UTF-8 with each maximal invalid subsequence replaced by U+FFFD (no overlongs, no
// surrogates, nothing above U+10FFFF).
[[nodiscard]] std::string decode_lossy(std::string_view bytes);

}  // namespace platform
