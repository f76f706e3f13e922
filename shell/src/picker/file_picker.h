// The file picker bridge: the server asks for a native open-file dialog with a line
// "KORVANE_PICK_FILE <id>"; the shell shows the dialog over the main window and posts the id and
// the chosen path (or null) to the server's route api/internal/picked-file.
//
// Threads: start_file_pick runs in the server output loop, the dialog on the main thread,
// on_file_picked on a thread of the dialog facility, report_picked_file on one of at most
// PICK_REPORT_THREADS threads (a flood of pick lines queues its reports, each still sent once).
// Picks are independent: each carries its own copy of the server's address and token.
// The chosen path is never logged.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "picker/local_server.h"
#include "platform/app.h"

namespace korvane_lib::picker {

inline constexpr std::string_view PICKED_FILE_ROUTE = "api/internal/picked-file";
inline constexpr std::size_t PICK_REPORT_THREADS = 4;

// One pick, from its line to its report. base_url and token are copied from LocalServer when
// the line arrives; a later ready line does not change a pick already made.
struct FilePickRequest {
  std::string base_url;
  std::optional<std::string> token;
  std::string id;
};

// Shows the open-file dialog for the pick `id` and returns without waiting for it. Before any
// ready line the pick is ignored with one log line (there is nowhere to answer).
void start_file_pick(const platform::App& app, std::string id);

// Completion of the dialog: logs the outcome (never the path) and starts report_picked_file.
void on_file_picked(const platform::App& app, FilePickRequest request,
                    std::optional<std::filesystem::path> chosen);

// Posts {"id":…,"path":…} to the server; a failure costs one log line, with no retry.
void report_picked_file(FilePickRequest request, std::optional<std::string> path);

// The compact JSON body: {"id":"<id>","path":"<path>"} or {"id":"<id>","path":null}.
[[nodiscard]] std::string picked_file_body(const std::string& id, const std::optional<std::string>& path);

}  // namespace korvane_lib::picker
