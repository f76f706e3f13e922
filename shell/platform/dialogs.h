// The dialog facility: native message and file dialogs presented on the main thread, their
// answer delivered on a thread of the facility. The backend (gtk or headless) is picked by the target
// that links it.
//
// Texts are plain text: a backend never interprets markup in the title, the text or the labels.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/window.h"

namespace platform {

class App;

enum class MessageKind { Info, Warning, Error };

struct MessageDialog {
  MessageKind kind = MessageKind::Info;
  std::string title;
  std::string text;
  // The confirming button's label; unset: the facility's default ("OK").
  std::optional<std::string> ok_label;
  // When set, a second, refusing button with this label.
  std::optional<std::string> cancel_label;
  // The window the dialog is attached to; unset: a dialog of its own.
  std::optional<Window> parent;
};

// How a message dialog was closed. Dismissing it (Escape, the window's close button) is Cancel.
enum class MessageAnswer { Ok, Cancel };

using MessageCompletion = std::function<void(MessageAnswer answer)>;

// One filter of a file dialog: a name shown to the user and the extensions it lets through
// (without the dot, as written).
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// An open-file dialog (one existing file) or a save-file dialog (a name, possibly new).
struct FileDialog {
  enum class Kind { Open, Save };
  Kind kind = Kind::Open;
  // Unset: the facility's defaults (no title of our own, no proposed name, no start folder).
  std::optional<std::string> default_name;
  std::optional<std::filesystem::path> default_folder;
  std::vector<FileFilter> filters;
  std::optional<Window> parent;
};

// The chosen file as a file-system path; empty when the user cancelled or chose an item that
// is no local file.
using FileCompletion = std::function<void(std::optional<std::filesystem::path> chosen)>;

// The facility registered with the application. Stateless; any thread.
class Dialogs {
 public:
  // Hands `dialog` to the main thread, which presents it; returns at once. When the dialog is
  // closed, `on_answer` runs on a thread of the facility (an exception escaping it is reported
  // once, at the boundary: run_reporting). Returns false, and drops both, when the main thread can no longer
  // take work.
  bool show_message(const App& app, MessageDialog dialog, MessageCompletion on_answer) const;

  // Shows `dialog` as show_message does and blocks the calling thread (a thread of the
  // runtime's blocking pool, never the main thread) until it is answered; waits on the
  // runtime's clock. Fails when the dialog could not be handed to the main thread. A dialog
  // that is never answered blocks for good.
  [[nodiscard]] Result<MessageAnswer> ask_message(const App& app, MessageDialog dialog) const;
  // The same for a file dialog: presented on the main thread, `on_chosen` on a new thread of
  // the facility when it closes. False, and both dropped, when the main thread takes no work.
  bool show_file(const App& app, FileDialog dialog, FileCompletion on_chosen) const;
};

namespace backend {
// Presents `dialog` on the main thread (the caller is on it) and calls `done` exactly once, on
// the main thread, when it is closed (possibly never, when the application ends first).
void present_message(const App& app, const MessageDialog& dialog,
                     std::function<void(MessageAnswer)> done);
// The same for a file dialog.
void present_file(const App& app, const FileDialog& dialog,
                  std::function<void(std::optional<std::filesystem::path>)> done);
}  // namespace backend

}  // namespace platform
