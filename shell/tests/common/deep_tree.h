// Folder trees deeper than a path the system takes by name, and descriptor limits for the process
// that walks them: the fixtures of the tests that walk, check and remove trees at any depth.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace korvane_test {

// Makes `levels` nested folders named `name` below `root` (which must exist), entering each by
// openat so that no full path is ever formed, and writes a file "leaf" into the deepest one.
// Holds two descriptors at a time.
inline void make_deep_tree(const std::filesystem::path& root, int levels, const std::string& name = "d") {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + root.string());
  for (int i = 0; i < levels; ++i) {
    if (::mkdirat(fd, name.c_str(), 0755) != 0 && errno != EEXIST) throw std::runtime_error("mkdirat");
    const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (child < 0) throw std::runtime_error("openat");
    fd = child;
  }
  const int leaf = ::openat(fd, "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (leaf >= 0) ::close(leaf);
  ::close(fd);
}

// `levels` times `name` + "/": a relative folder path `levels` deep ("d/d/d/").
inline std::string folder_chain(int levels, const std::string& name = "d") {
  std::string s;
  for (int i = 0; i < levels; ++i) s += name + "/";
  return s;
}

// Sets the soft limit of open descriptors of this process, up to its hard limit.
inline void set_descriptor_limit(rlim_t soft) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = soft < limit.rlim_max ? soft : limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The soft descriptor limit raised to the hard one, so that the test's own clean-up
// (std::filesystem::remove_all, a descriptor per level) reaches the bottom of a deep tree.
inline void raise_descriptor_limit() { set_descriptor_limit(RLIM_INFINITY); }

}  // namespace korvane_test
