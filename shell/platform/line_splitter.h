// LineSplitter: a byte stream cut into lines of bounded length. The child-process reader feeds it
// what a child writes; the memory one line may take is MAX_LINE_BYTES whatever the child sends.
//
// Threads: a plain value type without a lock; one thread uses an instance at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The longest line kept, line ending not counted; the bytes past it are dropped.
inline constexpr std::size_t MAX_LINE_BYTES = std::size_t{1} << 20;

// Splits a byte stream into lines, each with its line ending ("\n") included and at most
// `max_line` bytes before it; the bytes past that are dropped and counted. Plain value type.
class LineSplitter {
 public:
  struct Line {
    std::string text;
    std::size_t dropped = 0;
    bool operator==(const Line&) const = default;
  };

  explicit LineSplitter(std::size_t max_line = MAX_LINE_BYTES) : max_line_(max_line) {}

  // Appends `bytes` and moves every completed line to `out`.
  void feed(std::string_view bytes, std::vector<Line>& out);
  // The pending piece without a line feed, if any; the splitter is empty afterwards.
  std::optional<Line> finish();

 private:
  std::size_t max_line_;
  std::string pending_;
  std::size_t dropped_ = 0;  // bytes of the pending line cut past max_line_
};

}  // namespace platform
