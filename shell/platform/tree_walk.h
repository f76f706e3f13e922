// Walking and removing folder trees of any depth with a fixed number of descriptors.
//
// A walk that keeps one open folder per level (std::filesystem's recursive iterator, and its
// remove_all, built on it) fails past the process's descriptor limit, about a thousand levels
// under the usual limit of 1,024, and a walk by full path names fails past PATH_MAX bytes. These
// walks hold at most three descriptors whatever the depth: they enter a folder by openat from its
// parent's descriptor, and climb back by openat(".."), checking that ".." is the folder they came
// from (device and inode). A folder moved elsewhere meanwhile ends the walk with an error instead
// of sending it into another tree. Memory grows with the names still to visit, never with a
// descriptor per level.
//
// Any thread. No symbolic link is followed. Another process changing the tree during a walk may
// make it fail; it never makes it report a part it did not read as read.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/result.h"

namespace platform {

// One entry met by walk_tree.
struct TreeEntry {
  int folder_fd;                          // the folder holding the entry; borrowed for the call only
  const std::vector<std::string>& path;  // the names from below the root down to the entry's own
  mode_t type;                            // the entry's own file type (S_IFDIR, S_IFLNK, S_IFREG, …)
};

// Calls `visit` once for every entry below the folder `root` (not for `root` itself), a folder's
// entries before anything below them. The first failure, of `visit` or of the walk (a folder that
// cannot be opened or read, a folder moved away), ends the walk and is returned: a failed walk
// never reads as a complete one. `root` must be a folder, not a link to one.
[[nodiscard]] Result<void> walk_tree(const std::filesystem::path& root,
                                     const std::function<Result<void>(const TreeEntry&)>& visit);

// Removes `path` with everything below it, at any depth. A symbolic link is removed as a link,
// its target left alone. Folders their owner may not read, write or search are opened up for the
// owner first. Returns the cause of the first failure (ENOENT when `path` does not exist), empty
// on success.
[[nodiscard]] std::error_code remove_tree(const std::filesystem::path& path);

}  // namespace platform
