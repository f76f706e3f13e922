// Moves users off the application's earlier identity: a bundle still named Dravo.app is renamed
// to Korvane.app and started again from there, and the folders the system kept for the earlier
// bundle identifier are removed in the background.
//
// Thread rules: `migrate_bundle_name` and `start_old_identity_cleanup` run on the main thread
// inside the setup step, after the log step and before the main window and the local server
// exist. `clean_old_identity_caches` runs on the removal thread; it shares nothing with the rest
// of the shell and writes only through log_line. The pure helpers may be called anywhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/app.h"

namespace korvane_lib {

// Compared byte for byte: "dravo.app" is not the earlier bundle.
inline constexpr std::string_view EARLIER_BUNDLE_NAME = "Dravo.app";
inline constexpr std::string_view CURRENT_BUNDLE_NAME = "Korvane.app";

// True when a component of `path` is exactly "AppTranslocation" (macOS runs a quarantined
// bundle from such a read-only copy, which must never be renamed).
[[nodiscard]] bool is_translocated(const std::filesystem::path& path);

// `bundle` with its last component replaced by "Korvane.app".
[[nodiscard]] std::filesystem::path renamed_bundle_path(const std::filesystem::path& bundle);

// The bundle to rename for the executable at `executable`: its folder is exactly "MacOS",
// inside exactly "Contents", inside a bundle named exactly "Dravo.app" that is not translocated.
// Nothing otherwise (a bundle named anything else, Korvane.app included, is left alone).
[[nodiscard]] std::optional<std::filesystem::path> bundle_to_migrate(const std::filesystem::path& executable);

// Part of the setup step, right after the log and the panic hook, before any window or server
// exists. Renames a Dravo.app bundle to Korvane.app beside it and relaunches
// the application from there; once the relaunch has started, ends this process at once with
// exit code 0 (no exit events: no window and no server exist yet). Returns in every other case,
// having logged why when something was tried: the new path exists already, the rename failed,
// or the relaunch could not be started (the bundle then stays renamed and this run goes on).
void migrate_bundle_name(const platform::App& app);

// The earlier identity's folders under `home`, in removal order: Library/WebKit/<id>,
// Library/Caches/<id>, Library/HTTPStorages/<id>, Library/Saved Application State/<id>.savedState.
[[nodiscard]] std::vector<std::filesystem::path> old_identity_folders(const std::filesystem::path& home);

// Part of the setup step, right after migrate_bundle_name; returns at once. Keeps those of old_identity_folders(home) that are
// folders now (following a symbolic link), checked on the calling thread, and hands them to a
// detached thread running clean_old_identity_caches. No home or no folder: no thread, no line.
// A thread that cannot be started is a panic.
void start_old_identity_cleanup(const platform::App& app);

// Removes each path with everything below it, in order; a symbolic link at a path is removed as
// a link and its target left alone. Logs "eski kimliğin önbelleği silindi: <path>" or
// "eski kimliğin önbelleği silinemedi (<path>): <cause>" (a path that vanished meanwhile
// included) and goes on with the next one.
void clean_old_identity_caches(std::vector<std::filesystem::path> folders);

}  // namespace korvane_lib
