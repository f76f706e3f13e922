// The POSIX layer's opening of a file that must be a regular one.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace platform {

Result<UniqueFd> open_regular_file(const std::filesystem::path& path, int flags, unsigned mode) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, static_cast<mode_t>(mode)));
  if (!fd.valid()) return Error{std::strerror(errno)};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error{std::strerror(errno)};
  if (S_ISDIR(st.st_mode)) return Error{std::strerror(EISDIR)};
  if (!S_ISREG(st.st_mode)) return Error{"not a regular file"};
  // O_NONBLOCK was for the open alone; reads and writes of a regular file ignore it anyway, but a
  // descriptor handed on should not carry it.
  if (const int fl = ::fcntl(fd.get(), F_GETFL); fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

}  // namespace platform
