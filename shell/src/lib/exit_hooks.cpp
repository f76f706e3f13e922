/*
 * Stops the local server on the main thread when the main window's close is requested or the
 * application exits.
 */
#include "lib/exit_hooks.h"

#include <cassert>

#include "base/log.h"
#include "base/main_window.h"
#include "lib/sidecar.h"

namespace korvane_lib {

void on_window_event(const platform::Window& window, const platform::WindowEvent& event) {
  assert(window.app().on_main_thread());
  if (window.label() == MAIN_WINDOW_LABEL && event.kind == platform::WindowEvent::Kind::CloseRequested)
    kill_sidecar(window.app());
}

void on_run_event(const platform::App& app, const platform::RunEvent& event) {
  assert(app.on_main_thread());
  if (event.kind == platform::RunEvent::Kind::DisplayLost) log_line("[korvane] ekran bağlantısı koptu, çıkılıyor");
  // A quit may bring both events; the second kill_sidecar finds the child already taken and kills
  // nothing.
  if (event.kind == platform::RunEvent::Kind::ExitRequested || event.kind == platform::RunEvent::Kind::Exit)
    kill_sidecar(app);
}

}  // namespace korvane_lib
