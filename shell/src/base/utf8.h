// UTF-8 of outside origin (a child's output, a path, a query) made fit to log, show or compare.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvane_lib {

// `bytes` as UTF-8 with each maximal invalid subsequence replaced by U+FFFD (no overlongs, no
// surrogates, nothing above U+10FFFF).
[[nodiscard]] std::string decode_lossy(std::string_view bytes);

}  // namespace korvane_lib
