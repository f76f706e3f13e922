#include "platform/line_splitter.h"

#include <algorithm>
#include <utility>

namespace platform {

void LineSplitter::feed(std::string_view bytes, std::vector<Line>& out) {
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    const size_t room = pending_.size() < max_line_ ? max_line_ - pending_.size() : 0;
    const size_t take = std::min(room, piece.size());
    pending_.append(piece.substr(0, take));
    dropped_ += piece.size() - take;
    if (nl == std::string_view::npos) return;
    pending_ += '\n';
    // A copy of the exact size: the pending buffer is kept for the next line, and the queued
    // line holds no spare capacity.
    out.push_back(Line{std::string(pending_), std::exchange(dropped_, 0)});
    pending_.clear();
    bytes.remove_prefix(nl + 1);
  }
}

std::optional<LineSplitter::Line> LineSplitter::finish() {
  if (pending_.empty() && dropped_ == 0) return std::nullopt;
  Line line{std::string(pending_), std::exchange(dropped_, 0)};
  pending_ = std::string();
  return line;
}

}  // namespace platform
