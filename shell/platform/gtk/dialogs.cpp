// The gtk backend's dialogs: message dialogs (GtkMessageDialog) and the open and save file
// dialogs (GtkFileChooserDialog). Main thread only. Texts are set as plain text, never as markup:
// a message with "%s", buttons as plain labels (no mnemonic underscores), a proposed file name as
// the entry's text.

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/core.h"
#include "platform/dialogs.h"
#include "platform/panic_sink.h"

namespace platform {
namespace {

// One open dialog's completion, owned by its "response" handler and freed with it.
template <class Answer>
struct Pending {
  std::function<void(Answer)> done;
  bool answered = false;

  // Calls `done` once, however often the dialog responds. No exception may cross the C frame
  // of the handler.
  template <class MakeAnswer>
  void answer(MakeAnswer make_answer) {
    if (answered) return;
    answered = true;
    run_reporting([&] { done(make_answer()); });
  }

  static void destroy(gpointer data, GClosure* /*closure*/) { delete static_cast<Pending*>(data); }
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  static_cast<Pending<MessageAnswer>*>(data)->answer(
      [&] { return response == GTK_RESPONSE_OK ? MessageAnswer::Ok : MessageAnswer::Cancel; });
  gtk_widget_destroy(GTK_WIDGET(dialog));  // frees the Pending through the closure's notify
}

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Info: return GTK_MESSAGE_INFO;
    case MessageKind::Warning: return GTK_MESSAGE_WARNING;
    case MessageKind::Error: return GTK_MESSAGE_ERROR;
  }
  return GTK_MESSAGE_INFO;
}

void add_button(GtkWidget* dialog, const std::string& label, GtkResponseType response) {
  GtkWidget* button = gtk_button_new_with_label(label.c_str());
  gtk_widget_set_can_default(button, TRUE);
  gtk_widget_show(button);
  gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, response);
}

using PendingFile = Pending<std::optional<std::filesystem::path>>;

void on_file_response(GtkDialog* dialog, gint response, gpointer data) {
  static_cast<PendingFile*>(data)->answer(
      [&] {
        std::optional<std::filesystem::path> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
          // A chosen item that is no local file (a remote location) has no path: no choice.
          g_autoptr(GFile) file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
          g_autofree char* path = file != nullptr ? g_file_get_path(file) : nullptr;
          if (path != nullptr) chosen = std::filesystem::path(path);
        }
        return chosen;
      });
  gtk_widget_destroy(GTK_WIDGET(dialog));  // frees the Pending through the closure's notify
}

// The parent's GtkWindow while it is open; null otherwise. Main thread.
GtkWindow* parent_window(const std::optional<Window>& parent) {
  if (!parent) return nullptr;
  const auto& core = parent->core();
  if (core->closed || !core->impl) return nullptr;
  return static_cast<GtkWindow*>(core->impl->native_window());
}

}  // namespace

namespace backend {

void present_message(const App& /*app*/, const MessageDialog& dialog, std::function<void(MessageAnswer)> done) {
  // Not made transient for dialog.parent (file dialogs are): a message dialog stands alone,
  // modal, kept above and centred on the screen.
  GtkWidget* widget = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(dialog.kind), GTK_BUTTONS_NONE,
                                             "%s", dialog.text.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  if (dialog.cancel_label) add_button(widget, *dialog.cancel_label, GTK_RESPONSE_CANCEL);
  add_button(widget, dialog.ok_label.value_or("OK"), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
  gtk_window_set_keep_above(GTK_WINDOW(widget), TRUE);
  gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER);
  g_signal_connect_data(widget, "response", G_CALLBACK(on_response), new Pending<MessageAnswer>{std::move(done)},
                        &Pending<MessageAnswer>::destroy, GConnectFlags(0));
  gtk_widget_show(widget);
}

void present_file(const App& /*app*/, const FileDialog& dialog,
                  std::function<void(std::optional<std::filesystem::path>)> done) {
  const bool save = dialog.kind == FileDialog::Kind::Save;
  // A GtkFileChooserDialog rather than a portal: it belongs to this process and its parent.
  GtkWidget* widget = gtk_file_chooser_dialog_new(
      nullptr, parent_window(dialog.parent), save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
      "_Cancel", GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(widget);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (dialog.default_folder) gtk_file_chooser_set_current_folder(chooser, dialog.default_folder->c_str());
  // The proposed name is set as the entry's plain text, never parsed as a path or markup.
  if (save && dialog.default_name) gtk_file_chooser_set_current_name(chooser, dialog.default_name->c_str());
  for (const FileFilter& f : dialog.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& extension : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
  gtk_window_set_modal(GTK_WINDOW(widget), TRUE);
  g_signal_connect_data(widget, "response", G_CALLBACK(on_file_response), new PendingFile{std::move(done)},
                        &PendingFile::destroy, GConnectFlags(0));
  gtk_widget_show(widget);
}

}  // namespace backend
}  // namespace platform
