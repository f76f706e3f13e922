/*
 * Redirects each main-window download into a fresh private staging folder and records it under the
 * event's id. When the download ends, the shell either cleans up after a failure or opens a save
 * dialog. The dialog's completion checks that the folder is still private, moves or copies the
 * file to the chosen path, and tells the page through a DOM event. Requested events fill the
 * pending map, and the download's later event takes the record out. That map is a function-local
 * static behind its own mutex, held only to insert or take out one record.
 */
#include "download/download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/main_window.h"
#include "platform/files.h"

namespace korvane_lib::download {

// Combined with the pid in folder names; a name that is already taken is simply skipped by
// make_staging_folder.
std::atomic<std::uint64_t> DOWNLOAD_SEQ{0};

namespace {

// Formats "operation path: reason", for example "mkdir /tmp/korvane-download-42-0: File exists".
std::string errno_text(const std::string& operation, const std::filesystem::path& path, int error) {
  return operation + " " + path_text(path) + ": " + std::strerror(error);
}

// The Downloads folder the save dialog starts in (App::download_dir); only an existing
// directory is offered.
std::optional<std::filesystem::path> default_save_folder(const platform::App& app) {
  // is_directory reports errors through ec instead of throwing; an error or a non-directory gives
  // no default folder.
  std::error_code ec;
  if (auto downloads = app.download_dir(); downloads.ok() && std::filesystem::is_directory(downloads.value(), ec))
    return downloads.value();
  return std::nullopt;
}

// Whether `a` and `b` name one file (device and inode): choosing the staged file itself as the
// destination leaves nothing to move.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  // stat follows symbolic links, so a destination that links to the staged file also counts as the
  // same file; if either stat fails, the two are treated as different.
  struct stat sa{}, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Rename first; across file systems the platform's copy (an existing destination replaced, a
// symbolic link never followed). The rename's error is dropped.
platform::Result<void> move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // rename is atomic within one file system; when it fails, for example across file systems, the
  // copy takes over, and remove_download_temp deletes the source afterwards.
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return platform::copy_file(from, to);
}

void finish_download(const platform::Window& webview, const PendingDownload& download, bool success) {
  // A failed download never opens a dialog: the staged file and folder go, and the page hears the
  // failure with the offered name as detail.
  if (!success) {
    log_line("[korvane] indirme başarısız: " + download.file_name);
    remove_download_temp(download.temp_path);
    dispatch_dom_event(webview, FILE_SAVE_FAILED_EVENT, download.file_name);
    return;
  }
  const platform::App app = webview.app();
  platform::FileDialog dialog;
  dialog.kind = platform::FileDialog::Kind::Save;
  dialog.default_name = download.file_name;
  dialog.default_folder = default_save_folder(app);
  if (auto filter = extension_filter(download.file_name)) dialog.filters.push_back(std::move(*filter));
  dialog.parent = main_window(app);
  platform::Dialogs fallback;  // stateless: the registered facility behaves the same
  // A Dialogs facility registered on the app takes precedence; otherwise the local object does the
  // same work.
  const platform::Dialogs* dialogs = app.facility<platform::Dialogs>();
  // Held in a shared_ptr so that the completion lambda stays copyable while carrying the window
  // and staged path to save_downloaded_file.
  auto request = std::make_shared<SaveRequest>(SaveRequest{webview, download.temp_path});
  // When the main thread takes no more work the save is dropped without a word.
  bool handed_over = (dialogs != nullptr ? dialogs : &fallback)
                         ->show_file(app, std::move(dialog), [request](std::optional<std::filesystem::path> chosen) {
                           save_downloaded_file(std::move(*request), std::move(chosen));
                         });
  (void)handed_over;
}

}  // namespace

LockedDownloads pending_downloads() {
  // Function-local statics are initialised once, thread-safely; the returned LockedDownloads keeps
  // the lock until it is destroyed, so callers drop it before any slow work.
  static std::mutex mutex;
  static std::map<std::uint64_t, PendingDownload> downloads;
  return LockedDownloads{std::unique_lock(mutex), downloads};
}

std::string download_file_name(const std::filesystem::path& proposed) {
  std::string name = path_text(platform::file_name_of(proposed));
  return name.empty() ? std::string(DEFAULT_FILE_NAME) : name;
}

std::optional<platform::FileFilter> extension_filter(std::string_view file_name) {
  // The last dot decides: "a.tar.gz" gives a filter named "GZ" holding "gz"; ".bashrc" (dot at 0),
  // "name." (empty extension) and a failed upper-casing give no filter.
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string extension(file_name.substr(dot + 1));
  if (extension.empty()) return std::nullopt;
  std::optional<std::string> upper = platform::upper_case(extension);
  if (!upper) return std::nullopt;
  return platform::FileFilter{std::move(*upper), {extension}};
}

std::string dom_event_script(std::string_view name, const std::string& path) {
  // The replace handler substitutes invalid UTF-8 with U+FFFD instead of throwing, so both texts
  // always arrive as JSON string literals inside the script.
  const auto replace = nlohmann::json::error_handler_t::replace;
  const std::string detail = nlohmann::json{{"path", path}}.dump(-1, ' ', false, replace);
  const std::string quoted = nlohmann::json(std::string(name)).dump(-1, ' ', false, replace);
  return "window.dispatchEvent(new CustomEvent(" + quoted + ", { detail: " + detail + " }))";
}

platform::Result<std::filesystem::path> make_staging_folder(const std::filesystem::path& temp_dir) {
  // For example, pid 4242 and counter value 7 give "korvane-download-4242-7".
  const std::string pid = std::to_string(::getpid());
  std::filesystem::path folder;
  for (int attempt = 0; attempt < STAGING_ATTEMPTS; ++attempt) {
    folder = temp_dir / (std::string(STAGING_PREFIX) + pid + "-" + std::to_string(DOWNLOAD_SEQ.fetch_add(1)));
    // An exclusive mkdir fails with EEXIST on any existing name, so a folder made by someone else
    // is never reused; the umask may narrow mode 0700 further.
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    if (errno != EEXIST) return platform::Error{errno_text("mkdir", folder, errno)};
  }
  // After STAGING_ATTEMPTS taken names, the last folder tried is reported with EEXIST's text.
  return platform::Error{errno_text("mkdir", folder, EEXIST)};
}

platform::Result<void> check_staging_folder(const std::filesystem::path& folder) {
  struct stat st{};
  // lstat does not follow a symbolic link, so a link put in the folder's place fails S_ISDIR.
  if (::lstat(folder.c_str(), &st) != 0) return platform::Error{errno_text("lstat", folder, errno)};
  // For example, mode 0755 fails because 0755 & 077 is 055; the owner must also be the effective
  // user.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return platform::Error{"staging folder " + path_text(folder) + " is not a private folder of this user"};
  return {};
}

bool download_handler(const platform::Window& webview, platform::DownloadEvent& event) {
  handle_download(webview, event);
  return true;
}

void handle_download(const platform::Window& webview, platform::DownloadEvent& event) {
  if (event.kind == platform::DownloadEvent::Kind::Requested) {
    std::string file_name = download_file_name(event.destination);
    // Without a temp dir or a staging folder, no record is made and the destination is left as
    // proposed, so the finishing event finds nothing to do.
    platform::Result<std::filesystem::path> temp_dir = webview.app().temp_dir();
    platform::Result<std::filesystem::path> folder =
        temp_dir.ok() ? make_staging_folder(temp_dir.value()) : platform::Result<std::filesystem::path>(temp_dir.error());
    if (!folder.ok()) {
      log_line("[korvane] indirme: geçici dizin açılamadı (" + folder.error().text + "), varsayılan konuma iniyor");
      return;
    }
    std::filesystem::path temp_path = folder.value() / file_name;
    // Rewriting the event's destination redirects the platform's download into the staging folder.
    event.destination = temp_path;
    // A record already under this id is swapped out and destroyed after the block, outside the
    // lock; its staged file is not removed.
    PendingDownload replaced;  // dropped after the lock is released
    {
      LockedDownloads pending = pending_downloads();
      auto& slot = pending.map[event.id];
      replaced = std::exchange(slot, PendingDownload{std::move(temp_path), std::move(file_name)});
    }
    return;
  }

  // Any event other than Requested ends a download; finish_download runs after the lock is
  // released because it may open a dialog.
  std::optional<PendingDownload> download;
  {
    LockedDownloads pending = pending_downloads();
    if (auto it = pending.map.find(event.id); it != pending.map.end()) {
      download = std::move(it->second);
      pending.map.erase(it);
    }
  }
  if (download) finish_download(webview, *download, event.success);
}

void save_downloaded_file(SaveRequest request, std::optional<std::filesystem::path> chosen) {
  // Dialog cancelled: the staged file and its folder are removed, and the page hears nothing.
  if (!chosen) {
    remove_download_temp(request.temp_path);
    return;
  }
  const std::filesystem::path& dest = *chosen;
  // The privacy check gates both the same-file case and the move; a failed check is reported to
  // the page as a save failure.
  platform::Result<void> moved = check_staging_folder(request.temp_path.parent_path());
  if (moved.ok() && same_file(request.temp_path, dest)) {
    // Saved where it was staged: the file stays, and with it the staging folder.
    dispatch_dom_event(request.webview, FILE_SAVED_EVENT, path_text(dest));
    return;
  }
  if (moved.ok()) moved = move_file(request.temp_path, dest);
  if (moved.ok()) {
    dispatch_dom_event(request.webview, FILE_SAVED_EVENT, path_text(dest));
  } else {
    log_line("[korvane] dosya kaydedilemedi (" + path_text(dest) + "): " + moved.error().text);
    dispatch_dom_event(request.webview, FILE_SAVE_FAILED_EVENT, path_text(dest));
  }
  // Reached on success and failure alike; after a successful rename, the unlink finds nothing and
  // only the empty folder goes.
  remove_download_temp(request.temp_path);
}

// unlink comes first because rmdir removes only an empty directory; a folder that still holds
// other files stays.
void remove_download_temp(const std::filesystem::path& temp_path) {
  (void)::unlink(temp_path.c_str());
  (void)::rmdir(temp_path.parent_path().c_str());
}

void dispatch_dom_event(const platform::Window& webview, std::string_view name, const std::string& path) {
  platform::Result<void> handed = webview.eval(dom_event_script(name, path));
  if (!handed.ok()) log_line("[korvane] bildirim gönderilemedi: " + handed.error().text);
}

}  // namespace korvane_lib::download
