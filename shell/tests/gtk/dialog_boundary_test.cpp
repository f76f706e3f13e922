// The gtk backend's dialogs run the completion they are given inside the one boundary: each kind
// of exception thrown by it when a real dialog responds is reported exactly once, and the main
// loop goes on.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "platform/app.h"
#include "platform/dialogs.h"
#include "../common/scratch_dir.h"
#include "../common/throw_kinds.h"
#include "../common/xvfb.h"

namespace platform {
namespace {

using korvane_test::kThrowKinds;
using korvane_test::ReportRecorder;
using korvane_test::throw_kind;

// The shown top-level window that `is_kind` accepts; null when there is none. Main thread.
GtkWidget* shown_dialog(gboolean (*is_kind)(GtkWidget*)) {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = toplevels; l != nullptr && found == nullptr; l = l->next) {
    auto* widget = GTK_WIDGET(l->data);
    if (is_kind(widget) && gtk_widget_get_visible(widget)) found = widget;
  }
  g_list_free(toplevels);
  return found;
}

gboolean is_message_dialog(GtkWidget* w) { return GTK_IS_MESSAGE_DIALOG(w); }
gboolean is_file_dialog(GtkWidget* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); }

// Presents a dialog whose completion throws, then answers it as a user would. Main thread.
const struct {
  const char* name;
  void (*present_and_answer)(const App& app, std::function<void()> completion);
} kDialogs[] = {
    {"message dialog",
     [](const App& app, std::function<void()> completion) {
       backend::present_message(app, MessageDialog{}, [completion](MessageAnswer) { completion(); });
       if (GtkWidget* dialog = shown_dialog(&is_message_dialog)) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
     }},
    {"file dialog",
     [](const App& app, std::function<void()> completion) {
       backend::present_file(app, FileDialog{},
                             [completion](std::optional<std::filesystem::path>) { completion(); });
       if (GtkWidget* dialog = shown_dialog(&is_file_dialog)) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
     }},
};

[[noreturn]] void throw_through_dialogs(const std::string& display, const std::string& home) {
  korvane_test::use_display(display, home);
  ReportRecorder::install();
  auto app = AppBuilder().build(korvane_config::build_app_context(korvane_config::embedded_assets()));
  if (!app.ok()) std::_Exit(100);
  app.value().run([](const App& app, const RunEvent& e) {
    if (e.kind != RunEvent::Kind::Ready) return;
    int failed = 0;
    for (const auto& d : kDialogs) {
      for (const auto& t : kThrowKinds) {
        d.present_and_answer(app, [kind = std::string(t.kind)] { throw_kind(kind); });
        if (std::vector<std::string> got = ReportRecorder::take(); got != std::vector<std::string>{t.report}) {
          ++failed;
          std::fprintf(stderr, "%s, %s: %zu report(s)\n", d.name, t.kind, got.size());
        }
      }
    }
    std::_Exit(failed);
  });
}

TEST(GtkDialogBoundary, EachKindThrownByACompletionIsReportedOnce) {
  korvane_test::Xvfb xvfb(1024, 768);
  korvane_test::ScratchDir scratch;
  EXPECT_EXIT(throw_through_dialogs(xvfb.display(), scratch.path().string()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
