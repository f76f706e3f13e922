// The shell's spine: the program entry `run_shell`, which assembles the application and runs
// its event loop, and the setup step `setup_shell`, which the window framework runs once on the
// main thread when the loop is ready.
//
// Order that every other module relies on: the log file is open before any other line of the
// shell is written, the panic hook is in place before the window exists, an old Dravo.app
// bundle is renamed (and the process relaunched) before any window or server exists, and the
// local server starts only after the main window has been built.
#pragma once

#include <filesystem>

#include "config/app_context.h"
#include "config/asset_table.h"
#include "platform/app.h"
#include "platform/result.h"

namespace korvane_lib {

// The application entry, on the main thread. Never returns: the process ends inside the event
// loop with the code its exit was requested with, or with platform::START_FAILURE_EXIT_CODE
// (101) when start-up fails (a line on standard error, or a panic report, says why).
[[noreturn]] void run_shell();

// Called by run_shell once the application builder holds its facilities, state and hooks, and
// before the application is built from the context: builds the AppContext from `assets` on a
// thread of its own with an 8 MiB stack while the calling thread waits for it. Does not return on failure: "unable to create
// thread with 8MiB stack: <cause>" or "the generated application context failed during its
// creation: <cause>" on standard error, then START_FAILURE_EXIT_CODE.
[[nodiscard]] korvane_config::AppContext build_context_on_thread(korvane_config::AssetTable assets);

// Builds the main window from the first definition labelled exactly "main" of the compiled-in
// configuration, with the download handler attached; keeps no handle (users find it by its
// label, main_window). Main thread.
[[nodiscard]] platform::Result<void> build_main_window(const platform::App& app);

// The setup step (LAUNCH_INSTANT first). Main thread, once. Fails only when the main window cannot be built; the
// window framework then ends the application abnormally (panic report,
// START_FAILURE_EXIT_CODE).
[[nodiscard]] platform::Result<void> setup_shell(const platform::App& app);

// The shell's data folder: "Korvane" in the user's data directory. Creates nothing. Fails with
// the framework's unknown-path error when the home directory cannot be determined.
[[nodiscard]] platform::Result<std::filesystem::path> shell_data_dir(const platform::App& app);

}  // namespace korvane_lib
