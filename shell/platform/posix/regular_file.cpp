// The POSIX layer's opening of a file that must be a regular one, and what an open file is now.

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

Result<OpenFileState> examine_open_file(int fd, const std::filesystem::path& path) {
  struct stat open_st {};
  if (::fstat(fd, &open_st) != 0) return Error{std::strerror(errno)};
  struct stat path_st {};
  const bool named = ::stat(path.c_str(), &path_st) == 0 && path_st.st_dev == open_st.st_dev &&
                     path_st.st_ino == open_st.st_ino;
  return OpenFileState{static_cast<std::uintmax_t>(open_st.st_size), named};
}

}  // namespace platform
