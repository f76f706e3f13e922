// UTF-8 of outside origin (a child's output, a path, an HTTP status line, an archive's entry
// names, what a parser quotes) made fit to log, show or compare: the one decoder of the shell.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// `bytes` as UTF-8 with each maximal invalid subsequence replaced by U+FFFD (no overlongs, no
// surrogates, nothing above U+10FFFF).
[[nodiscard]] std::string decode_lossy(std::string_view bytes);

// The length of the longest beginning of `text` that keeps within `limit` and ends at a
// character's start, so that a cut never splits a character: `limit` counts bytes
// (Utf8Unit::Bytes) or Unicode scalar values (Utf8Unit::Characters). `text.size()` when the whole
// text keeps within it. For valid UTF-8 (decode_lossy's output); on other bytes the cut still
// never lies after a lead byte whose continuation bytes it would drop.
enum class Utf8Unit { Bytes, Characters };
[[nodiscard]] std::size_t utf8_cut(std::string_view text, std::size_t limit, Utf8Unit unit);

}  // namespace platform
