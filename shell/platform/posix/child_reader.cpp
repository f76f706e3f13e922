#include "platform/posix/child_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_event_queue.h"
#include "platform/line_splitter.h"
#include "platform/os.h"

namespace platform::detail {

void read_child_output(std::shared_ptr<ChildShared> shared, UniqueFd out, UniqueFd err) {
  struct Stream {
    UniqueFd fd;
    ChildEvent::Kind kind;
    const char* name;
    LineSplitter splitter;
  };
  std::array<Stream, 2> streams{Stream{std::move(out), ChildEvent::Kind::Stdout, "stdout", LineSplitter()},
                                Stream{std::move(err), ChildEvent::Kind::Stderr, "stderr", LineSplitter()}};
  std::vector<LineSplitter::Line> lines;
  std::vector<char> buffer(64 * 1024);

  auto line_event = [](ChildEvent::Kind kind, LineSplitter::Line& line) {
    ChildEvent event{kind, std::move(line.text)};
    event.dropped = line.dropped;
    return event;
  };
  auto emit_lines = [&](Stream& s) {
    for (LineSplitter::Line& line : lines) shared->push(line_event(s.kind, line));
    lines.clear();
  };
  auto finish = [&](Stream& s) {
    if (std::optional<LineSplitter::Line> rest = s.splitter.finish()) shared->push(line_event(s.kind, *rest));
    s.fd.reset();
  };
  // One read of at most `limit` bytes: the number read (0 after EINTR, or EAGAIN outside a
  // drain), or nothing once the stream is done (end of file, an error, nothing left to drain).
  auto read_once = [&](Stream& s, bool draining, size_t limit) -> std::optional<size_t> {
    ssize_t n = ::read(s.fd.get(), buffer.data(), std::min(buffer.size(), limit));
    if (n > 0) {
      s.splitter.feed(std::string_view(buffer.data(), static_cast<size_t>(n)), lines);
      emit_lines(s);
      return static_cast<size_t>(n);
    }
    if (n < 0 && errno == EINTR) return 0;
    if (n < 0 && errno == EAGAIN) {
      if (!draining) return 0;
    } else if (n < 0) {
      shared->push(ChildEvent{ChildEvent::Kind::Error, std::string("read ") + s.name + ": " + std::strerror(errno)});
    }
    finish(s);
    return std::nullopt;
  };

  bool exited = false;
  bool gave_up = false;
  for (;;) {
    bool any_open = streams[0].fd.get() >= 0 || streams[1].fd.get() >= 0;
    if (!any_open && exited) break;
    std::array<pollfd, 3> fds{};
    std::array<Stream*, 3> owner{};
    nfds_t count = 0;
    for (Stream& s : streams) {
      if (s.fd.get() < 0) continue;
      owner[count] = &s;
      fds[count++] = pollfd{s.fd.get(), POLLIN, 0};
    }
    if (!exited) fds[count++] = pollfd{shared->exit_notice.fd(), POLLIN, 0};
    if (::poll(fds.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      // The child's end can no longer be watched: the stream ends without Terminated.
      shared->push(ChildEvent{ChildEvent::Kind::Error, std::string("poll: ") + std::strerror(errno)});
      gave_up = true;
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (owner[i] != nullptr && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
        read_once(*owner[i], false, buffer.size());
    }
    if (!exited && (fds[count - 1].revents & POLLIN) != 0) {
      shared->exit_notice.consume();
      exited = true;
      // The child is gone: whatever it wrote is in the pipes now, at most one pipe's capacity.
      // Read that much, then stop even if a process it started keeps writing into them.
      for (Stream& s : streams) {
        if (s.fd.get() < 0) continue;
        ::fcntl(s.fd.get(), F_SETFL, ::fcntl(s.fd.get(), F_GETFL) | O_NONBLOCK);
        size_t left = os::pipe_capacity(s.fd.get()).value_or(size_t{1} << 20);
        while (left > 0) {
          std::optional<size_t> got = read_once(s, true, left);
          if (!got) break;
          left -= std::min(left, *got);
        }
        if (s.fd.get() >= 0) finish(s);
      }
    }
  }
  for (Stream& s : streams) {
    if (s.fd.get() >= 0) finish(s);
  }

  if (!gave_up) shared->push(shared->terminated_event());
  shared->end();
}

}  // namespace platform::detail
