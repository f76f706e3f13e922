// The hooks through which every way out of the application stops the local server.
// Both run on the main thread and never prevent what they are told about.
#pragma once

#include "platform/app.h"
#include "platform/window.h"

namespace korvane_lib {

// The window-event listener: a close request of the window labelled exactly "main" stops the
// server (the close goes ahead). Other windows and events: nothing.
void on_window_event(const platform::Window& window, const platform::WindowEvent& event);

// The run-event callback: the exit-requested and exit events stop the server; a lost display is
// logged first.
void on_run_event(const platform::App& app, const platform::RunEvent& event);

}  // namespace korvane_lib
