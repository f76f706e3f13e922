// The POSIX layer's folders: the home folder, as every POSIX system finds it.

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/os.h"

namespace platform::os {

Result<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return std::filesystem::path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
    return std::filesystem::path(pw->pw_dir);
  return Error{"unknown path: home directory"};
}

}  // namespace platform::os
