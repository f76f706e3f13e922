// Downloads of the main window: each is redirected into a private staging folder, and once it
// has finished the user chooses where to keep it in a save dialog; the file is moved there and
// the page hears the outcome as a DOM event ("korvane:file-saved" / "korvane:file-save-failed").
//
// Threads: download_handler and handle_download run on the main thread; save_downloaded_file
// and its dispatch_dom_event on a thread of the dialog facility. The record of downloads in
// progress has its own lock, held only to insert or take out one record.
//
// Staging folders live in the shared temporary folder, so each is made with an exclusive mkdir
// (mode 0700) of its last component and never reused: a folder that already exists under the
// next name, whoever made it, is skipped. Before a staged file is moved out, the folder is
// checked (lstat) to still be ours.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dialogs.h"
#include "platform/result.h"
#include "platform/window.h"

namespace korvane_lib::download {

inline constexpr std::string_view DEFAULT_FILE_NAME = "korvane-export.json";
inline constexpr std::string_view FILE_SAVED_EVENT = "korvane:file-saved";
inline constexpr std::string_view FILE_SAVE_FAILED_EVENT = "korvane:file-save-failed";
inline constexpr std::string_view STAGING_PREFIX = "korvane-download-";
// How many taken names a staging folder skips before the download gives up on staging.
inline constexpr int STAGING_ATTEMPTS = 100;

// temp_path: the staged file inside its private folder; file_name: the name offered to the user.
struct PendingDownload {
  std::filesystem::path temp_path;
  std::string file_name;
};

// Every download request takes the next value (fetch-add), so overlapping requests never share
// a folder name.
extern std::atomic<std::uint64_t> DOWNLOAD_SEQ;

// The downloads in progress, keyed by the download's own identity (DownloadEvent::id), so two
// downloads of one URL keep their own records. Holds the lock for its lifetime.
struct LockedDownloads {
  std::unique_lock<std::mutex> lock;
  std::map<std::uint64_t, PendingDownload>& map;
};
[[nodiscard]] LockedDownloads pending_downloads();

// What the save dialog carries to its completion.
struct SaveRequest {
  platform::Window webview;
  std::filesystem::path temp_path;
};

// Installed on the main window: forwards every event to handle_download; always true.
bool download_handler(const platform::Window& webview, platform::DownloadEvent& event);
void handle_download(const platform::Window& webview, platform::DownloadEvent& event);

// Completion of the save dialog: moves (or copies) the staged file to the chosen path and tells
// the page; removes the staging folder in every case but one: a chosen path that is the staged
// file itself (same device and inode) is already where it belongs, and nothing is moved or
// removed.
void save_downloaded_file(SaveRequest request, std::optional<std::filesystem::path> chosen);

// Removes the staged file, then its folder when empty; every error is ignored.
void remove_download_temp(const std::filesystem::path& temp_path);

// Dispatches CustomEvent `name` with detail {"path": path} in the page of `webview`; does not
// wait for it. A failure to hand the script over costs one log line.
void dispatch_dom_event(const platform::Window& webview, std::string_view name, const std::string& path);

// Pure helpers, any thread.
// The name offered for a proposed destination: its last component as text; DEFAULT_FILE_NAME
// when there is none or it is "", "." or "..".
[[nodiscard]] std::string download_file_name(const std::filesystem::path& proposed);
// The filter for `file_name`'s extension (text after the last "."; none without a dot or when
// the only dot starts the name): named in upper case, holding the extension as written.
[[nodiscard]] std::optional<platform::FileFilter> extension_filter(std::string_view file_name);
// window.dispatchEvent(new CustomEvent(<name>, { detail: {"path":<path>} })) with both texts
// written by the JSON library.
[[nodiscard]] std::string dom_event_script(std::string_view name, const std::string& path);
// Makes a new staging folder "korvane-download-<pid>-<n>" in `temp_dir` (exclusive mkdir, mode
// 0700), taking n from DOWNLOAD_SEQ and skipping names that exist, at most STAGING_ATTEMPTS
// times. Fails with the file system's error text.
[[nodiscard]] platform::Result<std::filesystem::path> make_staging_folder(const std::filesystem::path& temp_dir);
// Whether `folder` is a staging folder of this process's user that nobody else can enter: a
// real directory (no symbolic link), owned by us, no access for group or others.
[[nodiscard]] platform::Result<void> check_staging_folder(const std::filesystem::path& folder);

}  // namespace korvane_lib::download
