// The Linux layer's descriptors: pipes made close-on-exec atomically, the pipe's capacity, an
// eventfd as the notifier, and close_range.

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/os.h"

namespace platform::os {

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error{std::strerror(errno)};
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::optional<std::size_t> pipe_capacity(int fd) {
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  if (capacity <= 0) return std::nullopt;
  return static_cast<std::size_t>(capacity);
}

// One eventfd serves as both ends. Unlike a pipe's write end, it cannot raise SIGPIPE.
Result<Notifier> Notifier::create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return Error{std::string("eventfd: ") + std::strerror(errno)};
  Notifier notifier;
  notifier.wait_.reset(fd);
  return notifier;
}

void Notifier::notify() const {
  const std::uint64_t one = 1;
  ssize_t n;
  do n = ::write(wait_.get(), &one, sizeof one);
  while (n < 0 && errno == EINTR);
}

void Notifier::consume() const {
  std::uint64_t value;
  ssize_t ignored = ::read(wait_.get(), &value, sizeof value);
  (void)ignored;
}

bool close_range(unsigned first, unsigned last) noexcept {
  return ::syscall(SYS_close_range, first, last, 0u) == 0;
}

}  // namespace platform::os
