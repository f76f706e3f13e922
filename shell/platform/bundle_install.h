// Replacing the application bundle with the content of a verified release archive.
//
// The archive is a gzip'd tar whose entries all lie below one folder named like the bundle
// ("Korvane.app/"). It is extracted into a new folder beside the bundle, so that the swap is a
// pair of renames on one file system: the running bundle is moved aside, the new one moved in,
// and the old one removed. Until the second rename succeeds the running bundle is untouched; a
// failure of that rename moves the old bundle back.
//
// Any thread; one install at a time per bundle (the update flow runs one).
#pragma once

#include <filesystem>

#include "platform/result.h"

namespace platform {

// The bundle that holds `executable`: three levels above it
// (<bundle>/Contents/MacOS/<executable>).
[[nodiscard]] std::filesystem::path bundle_of_executable(const std::filesystem::path& executable);

// Extracts `archive` into `destination` (an existing, empty folder). Every entry must lie below
// `root_name`/; refused, before anything of that entry is written: absolute names, ".."
// components, symbolic links whose target leaves `root_name`/ or that later entries would be
// written through, hard links, device nodes, FIFOs and sockets. Also refused: an archive that
// is not a gzip'd tar, a truncated one, and one without `root_name`/`required_file`.
// On failure what was extracted stays in `destination` for the caller to remove.
[[nodiscard]] Result<void> extract_bundle_archive(const std::filesystem::path& archive,
                                                  const std::filesystem::path& destination,
                                                  const std::string& root_name,
                                                  const std::filesystem::path& required_file);

// Extracts `archive` beside `bundle` and swaps it in. `required_file` is relative to the bundle
// (Contents/MacOS/korvane). On failure `bundle` is left as it was and nothing of the attempt
// remains beside it.
[[nodiscard]] Result<void> install_bundle_archive(const std::filesystem::path& archive,
                                                  const std::filesystem::path& bundle,
                                                  const std::filesystem::path& required_file);

}  // namespace platform
