// Replacing the application bundle with the content of a verified release archive.
//
// The archive is a gzip'd tar whose entries all lie below one folder named like the bundle
// ("Korvane.app/"). It is extracted into a new folder beside the bundle, so that the swap is a
// pair of renames on one file system: the running bundle is moved aside, the new one moved in,
// and the old one removed. Until the second rename succeeds the running bundle is untouched; a
// failure of that rename moves the old bundle back.
//
// The folders of an install carry the installing process's id (".<bundle>.new-<pid>-…",
// ".<bundle>.old-<pid>-…", "korvane-update-<pid>-…" in the temporary folder), so that what an
// interrupted install left is told apart from the work of a live one and removed at the next
// start (remove_install_leftovers).
//
// Any thread; one install at a time per process (the update flow holds the lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform {

// What one archive may hold. The files' sizes as their headers announce them (sparse files at
// their full length), summed: a small archive that would expand to fill the disk is refused
// before anything of it is written. An entry's name: the longest path the system takes.
inline constexpr std::uint64_t BUNDLE_MAX_CONTENT_BYTES = std::uint64_t{4} << 30;
inline constexpr std::size_t BUNDLE_MAX_NAME_BYTES = 4096;
// An entry's depth: the names in its path, the bundle folder's own included ("Korvane.app/a/b" is 3
// levels deep). Real bundles are a few dozen levels deep; the limit keeps every path of the tree
// short enough to be resolved by name when its links are checked.
inline constexpr std::size_t BUNDLE_MAX_DEPTH = 256;

// The bundle that holds `executable`: three levels above it
// (<bundle>/Contents/MacOS/<executable>).
[[nodiscard]] std::filesystem::path bundle_of_executable(const std::filesystem::path& executable);

// Extracts `archive` into `destination` (an existing, empty folder). Every entry must lie below
// `root_name`/; refused, before anything of that entry is written: absolute names, ".."
// components, symbolic links whose target leaves `root_name`/ or that later entries would be
// written through, hard links, device nodes, FIFOs and sockets, and an entry whose name an
// earlier entry had (folders named again excepted), a name longer than BUNDLE_MAX_NAME_BYTES or
// deeper than BUNDLE_MAX_DEPTH, and files whose sizes sum past BUNDLE_MAX_CONTENT_BYTES. Also refused: an archive that is
// not a gzip'd tar, a truncated one, one without `root_name`/`required_file` as an executable regular
// file, and one with a symbolic link that, fully resolved in the extracted tree (through other
// links), leads outside `root_name`/ or nowhere (a loop), or that the check could not reach (a
// tree it failed to read to its end is refused, never taken as checked). Files and folders get the
// archived permission bits under the process's umask, never a set-id or sticky bit.
// On failure what was extracted stays in `destination` for the caller to remove.
[[nodiscard]] Result<void> extract_bundle_archive(const std::filesystem::path& archive,
                                                  const std::filesystem::path& destination,
                                                  const std::string& root_name,
                                                  const std::filesystem::path& required_file);

// Whether `file_name` is "<prefix><pid>-…" of a process that has ended, or of this one.
[[nodiscard]] bool left_by_ended_install(const std::string& file_name, const std::string& prefix);

// Removes the entries of `folder` that left_by_ended_install names for any of `prefixes`.
void remove_install_leftovers(const std::filesystem::path& folder, const std::vector<std::string>& prefixes);

// Extracts `archive` beside `bundle` and swaps it in. `required_file` is relative to the bundle
// (Contents/MacOS/korvane). On failure `bundle` is left as it was and nothing of the attempt
// remains beside it. The old bundle is removed at any depth (remove_tree); should that still
// fail, its folder is an install leftover that the next start removes.
[[nodiscard]] Result<void> install_bundle_archive(const std::filesystem::path& archive,
                                                  const std::filesystem::path& bundle,
                                                  const std::filesystem::path& required_file);

}  // namespace platform
