// GTK message dialogs. Main thread only. Texts are set as plain text: the message with "%s",
// the buttons as plain labels (no mnemonic underscores), never as markup.

#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "platform/core.h"
#include "platform/dialogs.h"
#include "platform/panic_sink.h"

namespace platform {
namespace {

struct Pending {
  std::function<void(MessageAnswer)> done;
  bool answered = false;
};

void delete_pending(gpointer data, GClosure* /*closure*/) { delete static_cast<Pending*>(data); }

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  if (!pending->answered) {
    pending->answered = true;
    // No exception may cross this C frame.
    try {
      pending->done(response == GTK_RESPONSE_OK ? MessageAnswer::Ok : MessageAnswer::Cancel);
    } catch (...) {
      report_panic("exception in a message dialog's completion");
    }
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));  // frees `pending` through the closure's notify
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

}  // namespace

namespace backend {

void present_message(const App& app, const MessageDialog& dialog, std::function<void(MessageAnswer)> done) {
  if (!app.core()->on_main_thread()) {
    report_panic("a message dialog was presented off the main thread");
    return;
  }
  // dialog.parent is not attached yet: the gtk window backend exposes no GtkWindow to the other
  // facilities. The dialog is modal and kept above instead.
  GtkWidget* widget = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(dialog.kind), GTK_BUTTONS_NONE,
                                             "%s", dialog.text.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  if (dialog.cancel_label) add_button(widget, *dialog.cancel_label, GTK_RESPONSE_CANCEL);
  add_button(widget, dialog.ok_label.value_or("OK"), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
  gtk_window_set_keep_above(GTK_WINDOW(widget), TRUE);
  gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER);
  g_signal_connect_data(widget, "response", G_CALLBACK(on_response), new Pending{std::move(done)}, &delete_pending,
                        GConnectFlags(0));
  gtk_widget_show(widget);
}

}  // namespace backend
}  // namespace platform
