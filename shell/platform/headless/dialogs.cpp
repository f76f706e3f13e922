// Headless dialogs: nothing is shown. Each dialog is journaled with the answer it got, and the
// answer comes from the test's script: the file named by KORVANE_HEADLESS_DIALOG_ANSWERS, one
// answer per line, the n-th line for the n-th dialog of the process:
//   ok       the confirming button
//   cancel   the refusing button (or the dialog dismissed)
//   never    the dialog stays open; its completion never runs
//   path P   a file dialog chooses the absolute path P, or, when P starts with '"', the path
//            that P holds as a JSON string (any other answer chooses nothing, as a cancel does)
// Without the variable, or past the last line, a dialog is answered "ok". The file is read
// again for every dialog, so a test may append answers while the shell runs.

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/core.h"
#include "platform/dialogs.h"
#include "platform/headless/journal.h"

namespace platform {
namespace {

// Main thread only (dialogs are presented there), so no lock.
std::size_t dialogs_shown = 0;

std::string scripted_answer(std::size_t index) {
  const char* path = std::getenv("KORVANE_HEADLESS_DIALOG_ANSWERS");
  if (path == nullptr) return "ok";
  std::ifstream in(path);
  std::string line;
  for (std::size_t i = 0; std::getline(in, line); ++i) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (i == index) return line;
  }
  return "ok";
}

const char* kind_name(MessageKind kind) {
  switch (kind) {
    case MessageKind::Info: return "info";
    case MessageKind::Warning: return "warning";
    case MessageKind::Error: return "error";
  }
  return "info";
}

nlohmann::json parent_label(const std::optional<Window>& parent) {
  return parent ? nlohmann::json(parent->label()) : nlohmann::json();
}

}  // namespace

namespace backend {

void present_message(const App& /*app*/, const MessageDialog& dialog, std::function<void(MessageAnswer)> done) {
  std::string answer = scripted_answer(dialogs_shown++);
  nlohmann::json buttons = nlohmann::json::array({dialog.ok_label.value_or("OK")});
  if (dialog.cancel_label) buttons.push_back(*dialog.cancel_label);
  headless::journal({{"op", "dialog"},
                     {"type", "message"},
                     {"kind", kind_name(dialog.kind)},
                     {"title", dialog.title},
                     {"text", dialog.text},
                     {"buttons", buttons},
                     {"parent", parent_label(dialog.parent)},
                     {"answer", answer}});
  if (answer == "never") return;
  done(answer == "cancel" ? MessageAnswer::Cancel : MessageAnswer::Ok);
}

void present_file(const App& /*app*/, const FileDialog& dialog,
                  std::function<void(std::optional<std::filesystem::path>)> done) {
  std::string answer = scripted_answer(dialogs_shown++);
  nlohmann::json filters = nlohmann::json::array();
  for (const FileFilter& f : dialog.filters) filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
  headless::journal({{"op", "dialog"},
                     {"type", dialog.kind == FileDialog::Kind::Save ? "save" : "open"},
                     {"default_name", dialog.default_name ? nlohmann::json(*dialog.default_name) : nlohmann::json()},
                     {"default_folder",
                      dialog.default_folder ? nlohmann::json(dialog.default_folder->string()) : nlohmann::json()},
                     {"filters", filters},
                     {"parent", parent_label(dialog.parent)},
                     {"answer", answer}});
  if (answer == "never") return;
  static constexpr std::string_view kPath = "path ";
  if (answer.rfind(kPath, 0) != 0) return done(std::nullopt);
  std::string path = answer.substr(kPath.size());
  // A path that a line cannot hold (a line feed in it) comes as a JSON string.
  if (!path.empty() && path.front() == '"') {
    try {
      path = nlohmann::json::parse(path).get<std::string>();
    } catch (const nlohmann::json::exception&) {
      return done(std::nullopt);
    }
  }
  done(std::filesystem::path(path));
}

}  // namespace backend
}  // namespace platform
