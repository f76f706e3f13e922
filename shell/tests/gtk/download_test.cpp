// The gtk backend's download slot with real WebKit downloads: a server on loopback answers with
// attachments whose Content-Disposition names a usable file, none, or a path; the window's
// handler hears "requested" with the page's name reduced to its last component (nothing when it
// is none) and moves the destination, then "finished" once WebKit has written the file there.
// With the shell's own download handler and the real GTK save dialog, a name that is none is
// proposed as korvane-export.json with the JSON filter.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "download/download.h"
#include "platform/app.h"
#include "platform/dialogs.h"
#include "platform/window.h"
#include "../common/loopback_http.h"
#include "../common/scratch_dir.h"
#include "../common/test_harness.h"
#include "../common/xvfb.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

using korvane_test::read_text;

constexpr const char* kBody = "{\"export\":true}";

// The Content-Disposition of each row, served at /file/<row>.
struct NameCase {
  const char* disposition;
  const char* proposed;  // the last component the handler hears; "nothing" for an empty one
};
constexpr NameCase kNames[] = {
    {"attachment; filename=\"report.json\"", "report.json"},
    {"attachment; filename=\"\"", "nothing"},
    {"attachment; filename=\"..\"", "nothing"},
    {"attachment; filename=\"a/..\"", "nothing"},
    {"attachment; filename=\"../../evil.json\"", "evil.json"},
};

// Serves /file/<row> as an attachment with that row's disposition (`dispositions`).
int serve_attachments(std::vector<std::string> dispositions) {
  return korvane_test::serve_loopback_http([dispositions = std::move(dispositions)](const std::string& request) {
    const std::size_t start = request.find("/file/");
    const std::size_t row = start == std::string::npos ? 0 : std::strtoul(request.c_str() + start + 6, nullptr, 10);
    const std::string body = kBody;
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Disposition: " +
           dispositions.at(row % dispositions.size()) + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  });
}

std::string shown(const fs::path& name) { return name.empty() ? "nothing" : name.string(); }

[[noreturn]] void download_names_through_webkit(const std::string& display, const fs::path& dir) {
  korvane_test::use_display(display, dir);
  std::vector<std::string> dispositions;
  for (const NameCase& c : kNames) dispositions.emplace_back(c.disposition);
  const int port = serve_attachments(dispositions);
  if (port <= 0) std::_Exit(2);
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/file/";
  fs::create_directories(dir / "Downloads");
  fs::create_directories(dir / "staged");

  AppBuilder builder;
  builder.setup([=](const App& app) -> Result<void> {
    auto definition = *korvane_config::find_window_definition(app.context().config, "main");
    auto row = std::make_shared<std::size_t>(0);
    auto window = WindowBuilder(app, definition)
                      .download_handler([=](const Window& w, DownloadEvent& e) {
                        if (e.kind == DownloadEvent::Kind::Requested) {
                          std::fprintf(stderr, "row %zu: requested %s proposed %s in %s\n", *row, e.url.c_str(),
                                       shown(file_name_of(e.destination)).c_str(),
                                       e.destination.parent_path() == dir / "Downloads" ? "Downloads" : "elsewhere");
                          e.destination = dir / "staged" / (std::to_string(*row) + ".json");
                          return true;
                        }
                        std::fprintf(stderr, "row %zu: finished %d at %s with %s\n", *row, e.success,
                                     e.destination.filename().c_str(), read_text(e.destination).c_str());
                        if (++*row == std::size(kNames)) {
                          w.app().exit(0);
                        } else if (!w.navigate(base + std::to_string(*row)).ok()) {
                          std::_Exit(4);
                        }
                        return true;
                      })
                      .build();
    if (!window.ok()) return window.error();
    if (auto navigated = window.value().navigate(base + "0"); !navigated.ok()) return navigated.error();
    return {};
  });
  auto app = builder.build(korvane_config::build_app_context(korvane_config::embedded_assets()));
  if (!app.ok()) std::_Exit(3);
  app.value().run([](const App&, const RunEvent&) {});
}

TEST(GtkDownload, TheHandlerHearsThePagesNameReducedToItsLastComponent) {
  korvane_test::Xvfb xvfb(1600, 1000);
  korvane_test::ScratchDir scratch;
  const fs::path& dir = scratch.path();
  std::string expected;
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    const std::string row = "row " + std::to_string(i) + ": ";
    expected += "(.*\n)*" + row + "requested http://127\\.0\\.0\\.1:[0-9]+/file/" + std::to_string(i) + " proposed " +
                std::string(kNames[i].proposed) + " in Downloads\n(.*\n)*" + row + "finished 1 at " +
                std::to_string(i) + "\\.json with \\{\"export\":true\\}\n";
  }
  EXPECT_EXIT(download_names_through_webkit(xvfb.display(), dir), ::testing::ExitedWithCode(0), expected);
}

// The shell's download handler on the real window, its save dialog the real GtkFileChooserDialog:
// each row's dialog is read in this process (proposed name, filter, start folder) while the file
// waits in its staging folder; every row but the last is cancelled, the last is saved.
struct SaveCase {
  const char* disposition;
  const char* proposed;
  const char* filter;
};
constexpr SaveCase kSaves[] = {
    {"attachment; filename=\"\"", "korvane-export.json", "JSON"},
    {"attachment; filename=\"..\"", "korvane-export.json", "JSON"},
    {"attachment; filename=\"a/..\"", "korvane-export.json", "JSON"},
    {"attachment; filename=\"report.tar.gz\"", "report.tar.gz", "GZ"},
};

GtkFileChooser* open_file_chooser() {
  GtkFileChooser* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr && found == nullptr; w = w->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data)))
      found = GTK_FILE_CHOOSER(w->data);
  g_list_free(windows);
  return found;
}

// The files in the staging folder of this process's download number `n` (the shell numbers
// them from 0), or "nothing".
std::string staged_files(const fs::path& temp, std::size_t n) {
  std::string names;
  std::error_code ec;
  const fs::path folder = temp / ("korvane-download-" + std::to_string(::getpid()) + "-" + std::to_string(n));
  for (const auto& file : fs::directory_iterator(folder, ec))
    names += (names.empty() ? "" : " ") + file.path().filename().string();
  return names.empty() ? "nothing" : names;
}

struct SaveDriver {
  App app;
  std::string base;
  fs::path dir;
  std::size_t row = 0;
  bool answered = false;
};

gboolean drive_save_dialogs(gpointer data) {
  auto* d = static_cast<SaveDriver*>(data);
  const fs::path saved = d->dir / "Downloads" / kSaves[std::size(kSaves) - 1].proposed;
  if (d->answered) {
    // The last row's file reaches the Downloads folder through the dialog's completion, and every
    // staging folder goes, the cancelled rows' too.
    std::error_code ec;
    if (read_text(saved) == kBody && fs::is_empty(d->dir / "tmp", ec)) {
      std::fprintf(stderr, "saved %s, no staging folder left\n", saved.filename().c_str());
      d->app.exit(0);
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }
  GtkFileChooser* chooser = open_file_chooser();
  if (chooser == nullptr) return G_SOURCE_CONTINUE;
  g_autofree gchar* name = gtk_file_chooser_get_current_name(chooser);
  // The chooser takes its start folder a moment after it maps (it loads the folder first); the
  // test's alarm ends a dialog that never gets one.
  g_autofree gchar* folder = gtk_file_chooser_get_current_folder(chooser);
  if (folder == nullptr) return G_SOURCE_CONTINUE;
  GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
  const char* filter_name = filter != nullptr ? gtk_file_filter_get_name(filter) : nullptr;
  std::fprintf(stderr, "row %zu: proposed %s filter %s in %s, staged %s\n", d->row, name ? name : "(none)",
               filter_name ? filter_name : "(none)",
               fs::path(folder) == d->dir / "Downloads" ? "Downloads" : folder,
               staged_files(d->dir / "tmp", d->row).c_str());
  const bool last = d->row + 1 == std::size(kSaves);
  gtk_dialog_response(GTK_DIALOG(chooser), last ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
  if (last) {
    d->answered = true;
  } else if (!Window(*d->app.get_window("main")).navigate(d->base + std::to_string(++d->row)).ok()) {
    std::_Exit(4);
  }
  return G_SOURCE_CONTINUE;
}

[[noreturn]] void save_through_the_dialog(const std::string& display, const fs::path& dir) {
  korvane_test::use_display(display, dir);
  ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  fs::create_directories(dir / "tmp");
  fs::create_directories(dir / "Downloads");
  std::vector<std::string> dispositions;
  for (const SaveCase& c : kSaves) dispositions.emplace_back(c.disposition);
  const int port = serve_attachments(dispositions);
  if (port <= 0) std::_Exit(2);
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/file/";

  AppBuilder builder;
  builder.facility(std::make_shared<Dialogs>());
  builder.setup([=](const App& app) -> Result<void> {
    auto definition = *korvane_config::find_window_definition(app.context().config, "main");
    auto window = WindowBuilder(app, definition).download_handler(&korvane_lib::download::download_handler).build();
    if (!window.ok()) return window.error();
    if (auto navigated = window.value().navigate(base + "0"); !navigated.ok()) return navigated.error();
    g_timeout_add(20, &drive_save_dialogs, new SaveDriver{app, base, dir});
    return {};
  });
  auto app = builder.build(korvane_config::build_app_context(korvane_config::embedded_assets()));
  if (!app.ok()) std::_Exit(3);
  app.value().run([](const App&, const RunEvent&) {});
}

TEST(GtkDownload, TheSaveDialogProposesTheShellsDefaultForANameThatIsNone) {
  korvane_test::Xvfb xvfb(1600, 1000);
  korvane_test::ScratchDir scratch;
  const fs::path& dir = scratch.path();
  std::string expected;
  for (std::size_t i = 0; i < std::size(kSaves); ++i)
    expected += "(.*\n)*row " + std::to_string(i) + ": proposed " + kSaves[i].proposed + " filter " +
                kSaves[i].filter + " in Downloads, staged " + kSaves[i].proposed + "\n";
  expected += "(.*\n)*saved report\\.tar\\.gz, no staging folder left\n";
  EXPECT_EXIT(save_through_the_dialog(xvfb.display(), dir), ::testing::ExitedWithCode(0), expected);
}

}  // namespace
}  // namespace platform
