// The POSIX layer's tree walks: openat from the folder's descriptor going down, ".." checked
// against the recorded parent going up, so that no descriptor is held per level.

#include "platform/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/unique_fd.h"

namespace platform {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A failure inside the walk: its cause, and a text naming the operation and where it happened.
struct WalkFailure {
  std::error_code cause;
  std::string text;
};

// A folder on the way down. Only the innermost frame keeps its folder open; the others are
// known by device and inode, checked when the walk climbs back into them.
struct Frame {
  UniqueFd fd;
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> folders;  // the subfolders still to enter, in listing order
  std::size_t next = 0;
};

std::string shown(const std::filesystem::path& root, const std::vector<std::string>& path) {
  constexpr std::size_t kShown = 200;
  std::string s = root.string();
  for (const std::string& name : path) {
    if (s.size() > kShown) return s + "/… (" + std::to_string(path.size()) + " levels down)";
    s += '/';
    s += name;
  }
  return s;
}

WalkFailure failure(int error, const std::string& operation, const std::filesystem::path& root,
                    const std::vector<std::string>& path) {
  return {std::error_code(error, std::generic_category()),
          operation + " " + shown(root, path) + ": " + std::strerror(error)};
}

// Owner read, write and search on a folder about to be entered, when `open_up` asks for it.
void open_up_folder(int parent_fd, const char* name) {
  struct stat st{};
  if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
      (st.st_mode & S_IRWXU) != S_IRWXU)
    (void)::fchmodat(parent_fd, name, (st.st_mode & 07777) | S_IRWXU, 0);
}

struct Listed {
  std::string name;
  mode_t type;
};

// The entries of the open folder `fd`, with their own types (links not followed). Reads through a
// duplicate, so `fd` stays usable; the duplicate is the third descriptor of the walk.
std::optional<WalkFailure> list_folder(int fd, const std::filesystem::path& root, std::vector<std::string>& path,
                                       std::vector<Listed>& out) {
  out.clear();
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return failure(errno, "open", root, path);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int error = errno;
    ::close(copy);
    return failure(error, "open", root, path);
  }
  ::rewinddir(dir);  // the duplicate shares the offset of `fd`
  std::optional<WalkFailure> failed;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) failed = failure(errno, "read", root, path);
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st{};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int error = errno;
      path.emplace_back(e->d_name);
      failed = failure(error, "stat", root, path);
      path.pop_back();
      break;
    }
    out.push_back({e->d_name, static_cast<mode_t>(st.st_mode & S_IFMT)});
  }
  ::closedir(dir);
  return failed;
}

using Visit = std::function<std::optional<WalkFailure>(int folder_fd, const std::vector<std::string>& path,
                                                       mode_t type)>;
// Called once a folder's whole content has been walked, with its parent open.
using Leave = std::function<std::optional<WalkFailure>(int parent_fd, const std::vector<std::string>& path)>;

// The walk below the open folder `root_fd` (taken over). Depth first; each folder's entries are
// visited when it is entered, before anything below them.
std::optional<WalkFailure> walk(UniqueFd root_fd, const std::filesystem::path& root, bool open_up,
                                const Visit& visit, const Leave& leave) {
  std::vector<Frame> stack;
  std::vector<std::string> path;
  std::vector<Listed> listed;
  // Lists and visits the innermost frame's folder, whose name is the last of `path`.
  auto enter = [&](UniqueFd fd) -> std::optional<WalkFailure> {
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return failure(errno, "stat", root, path);
    Frame frame;
    frame.dev = st.st_dev;
    frame.ino = st.st_ino;
    if (auto failed = list_folder(fd.get(), root, path, listed)) return failed;
    for (const Listed& entry : listed) {
      path.push_back(entry.name);
      std::optional<WalkFailure> failed = visit(fd.get(), path, entry.type);
      path.pop_back();
      if (failed) return failed;
      if (entry.type == S_IFDIR) frame.folders.push_back(entry.name);
    }
    frame.fd = std::move(fd);
    stack.push_back(std::move(frame));
    return std::nullopt;
  };
  if (auto failed = enter(std::move(root_fd))) return failed;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.folders.size()) {
      const std::string& name = top.folders[top.next++];
      path.push_back(name);
      if (open_up) open_up_folder(top.fd.get(), name.c_str());
      UniqueFd child(::openat(top.fd.get(), name.c_str(), kFolderFlags));
      if (!child.valid()) return failure(errno, "open", root, path);
      top.fd.reset();
      if (auto failed = enter(std::move(child))) return failed;
      continue;
    }
    if (stack.size() == 1) return std::nullopt;
    UniqueFd parent(::openat(top.fd.get(), "..", kFolderFlags));
    if (!parent.valid()) return failure(errno, "open the parent of", root, path);
    struct stat st{};
    if (::fstat(parent.get(), &st) != 0) return failure(errno, "stat the parent of", root, path);
    const Frame& above = stack[stack.size() - 2];
    if (st.st_dev != above.dev || st.st_ino != above.ino)
      return WalkFailure{std::make_error_code(std::errc::no_such_file_or_directory),
                         "walk " + shown(root, path) + ": the folder was moved while it was walked"};
    stack.pop_back();
    stack.back().fd = std::move(parent);
    if (leave) {
      if (auto failed = leave(stack.back().fd.get(), path)) return failed;
    }
    path.pop_back();
  }
  return std::nullopt;
}

}  // namespace

Result<void> walk_tree(const std::filesystem::path& root, const std::function<Result<void>(const TreeEntry&)>& visit) {
  UniqueFd fd(::open(root.c_str(), kFolderFlags));
  if (!fd.valid()) return Error{"open " + root.string() + ": " + std::strerror(errno)};
  std::optional<Error> refused;
  const Visit each = [&](int folder_fd, const std::vector<std::string>& path, mode_t type) -> std::optional<WalkFailure> {
    Result<void> r = visit(TreeEntry{folder_fd, path, type});
    if (r.ok()) return std::nullopt;
    refused = r.error();
    return WalkFailure{};
  };
  if (std::optional<WalkFailure> failed = walk(std::move(fd), root, false, each, nullptr))
    return refused ? *refused : Error{failed->text};
  return {};
}

std::error_code remove_tree(const std::filesystem::path& path) {
  auto cause = [] { return std::error_code(errno, std::generic_category()); };
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return cause();
  if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 ? std::error_code() : cause();
  if ((st.st_mode & S_IRWXU) != S_IRWXU) (void)::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
  UniqueFd fd(::open(path.c_str(), kFolderFlags));
  if (!fd.valid()) return cause();
  const Visit unlink_file = [&](int folder_fd, const std::vector<std::string>& below, mode_t type) -> std::optional<WalkFailure> {
    if (type == S_IFDIR || ::unlinkat(folder_fd, below.back().c_str(), 0) == 0) return std::nullopt;
    return failure(errno, "remove", path, below);
  };
  const Leave remove_folder = [&](int parent_fd, const std::vector<std::string>& below) -> std::optional<WalkFailure> {
    if (::unlinkat(parent_fd, below.back().c_str(), AT_REMOVEDIR) == 0) return std::nullopt;
    return failure(errno, "remove", path, below);
  };
  if (std::optional<WalkFailure> failed = walk(std::move(fd), path, true, unlink_file, remove_folder))
    return failed->cause;
  return ::rmdir(path.c_str()) == 0 ? std::error_code() : cause();
}

}  // namespace platform
