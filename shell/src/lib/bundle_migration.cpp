#include "lib/bundle_migration.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/panic.h"
#include "config/app_context.h"
#include "platform/panic_sink.h"
#include "platform/tree_walk.h"

namespace korvane_lib {

namespace fs = std::filesystem;

bool is_translocated(const fs::path& path) {
  for (const auto& component : path)
    if (component == "AppTranslocation") return true;
  return false;
}

fs::path renamed_bundle_path(const fs::path& bundle) { return bundle.parent_path() / CURRENT_BUNDLE_NAME; }

std::optional<fs::path> bundle_to_migrate(const fs::path& executable) {
  // parent_path of a root or a bare name is itself or empty: "too short" in both cases.
  const auto parent = [](const fs::path& p) -> std::optional<fs::path> {
    if (!p.has_relative_path()) return std::nullopt;
    fs::path up = p.parent_path();
    if (up.empty() || up == p) return std::nullopt;
    return up;
  };
  const auto code = parent(executable);
  const auto contents = code ? parent(*code) : std::nullopt;
  const auto bundle = contents ? parent(*contents) : std::nullopt;
  if (!bundle) return std::nullopt;
  if (code->filename() != "MacOS" || contents->filename() != "Contents" || bundle->filename() != EARLIER_BUNDLE_NAME)
    return std::nullopt;
  if (is_translocated(*bundle)) return std::nullopt;
  return bundle;
}

void migrate_bundle_name(const platform::App& app) {
  assert(app.on_main_thread());
  auto executable = app.executable_path();
  if (!executable.ok()) return;
  const std::optional<fs::path> bundle = bundle_to_migrate(executable.value());
  if (!bundle) return;
  const fs::path renamed = renamed_bundle_path(*bundle);

  // Anything whose metadata can be read, following a symbolic link, blocks the rename; a path
  // that cannot even be examined is left to the rename to refuse.
  std::error_code ec;
  const fs::file_status existing = fs::status(renamed, ec);
  if (!ec && fs::exists(existing)) {
    log_line("[korvane] paket adı: " + path_text(renamed) + " zaten var, " + path_text(*bundle) +
             " yeniden adlandırılmadı");
    return;
  }
  fs::rename(*bundle, renamed, ec);
  if (ec) {
    log_line("[korvane] paket adı: " + path_text(*bundle) + " → " + path_text(renamed) + " yapılamadı: " + ec.message());
    return;
  }
  log_line("[korvane] paket adı: " + path_text(*bundle) + " → " + path_text(renamed) + "; yeni yoldan yeniden açılıyor");

  auto relaunched = app.relaunch(renamed);
  if (!relaunched.ok()) {
    log_line("[korvane] paket adı: yeniden açılamadı (" + relaunched.error().text + "), bu oturum devam ediyor");
    return;
  }
  // The new instance owns the application from here. Neither exit events nor static
  // destructors: nothing has been built that they would stop, and the log is unbuffered.
  std::_Exit(0);
}

std::vector<fs::path> old_identity_folders(const fs::path& home) {
  const fs::path library = home / "Library";
  const std::string id(korvane_config::kEarlierAppIdentifier);
  return {library / "WebKit" / id, library / "Caches" / id, library / "HTTPStorages" / id,
          library / "Saved Application State" / (id + ".savedState")};
}

void start_old_identity_cleanup(const platform::App& app) {
  assert(app.on_main_thread());
  auto home = app.home_dir();
  if (!home.ok()) return;
  std::vector<fs::path> folders;
  for (auto& folder : old_identity_folders(home.value())) {
    std::error_code ec;
    if (fs::is_directory(fs::status(folder, ec))) folders.push_back(std::move(folder));
  }
  if (folders.empty()) return;
  platform::Result<void> started = platform::start_reporting_thread(
      [folders = std::move(folders)]() mutable { clean_old_identity_caches(std::move(folders)); });
  if (!started.ok()) panic("old identity cleanup: " + started.error().text);
}

void clean_old_identity_caches(std::vector<fs::path> folders) {
  for (const auto& folder : folders) {
    // Removes a symbolic link itself and never descends through one; a folder that vanished
    // after the check is ENOENT. Any depth: a cache tree deeper than the descriptor limit too.
    const std::error_code ec = platform::remove_tree(folder);
    if (ec) {
      log_line("eski kimliğin önbelleği silinemedi (" + path_text(folder) + "): " + ec.message());
    } else {
      log_line("eski kimliğin önbelleği silindi: " + path_text(folder));
    }
  }
}

}  // namespace korvane_lib
