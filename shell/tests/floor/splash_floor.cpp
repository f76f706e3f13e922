// The floor of time to splash on this stack: a bare GTK window with one WebKitGTK view that
// paints the splash page, handed to it from memory. Nothing of the shell runs (no log, no data
// folder, no child process, no early dark window, no choice of rendering path): every default of
// GTK and WebKit stands. scripts/time-to-splash measures it beside the product's bundles, with the
// same probe (a window titled "Korvane", the page's background, its red mark), so that the
// product's time reads as a ratio to what the toolkit itself needs on the machine at hand.
// Runs until it is signalled.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "config/asset_table.h"

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  // The page as the shell serves it: the compiled-in splash, decompressed in memory.
  const auto page = korvane_config::embedded_assets().get("/index.html");
  if (!page) {
    std::fputs("splash-floor: no compiled-in splash page\n", stderr);
    return 1;
  }
  const std::string html(page->begin(), page->end());
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Korvane");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);  // the main window's size
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html.c_str(), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
