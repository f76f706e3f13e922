/*
 * Assembles and starts the shell. run_shell registers the facilities, managed state and hooks on
 * the builder, builds the application context on a separate thread, then builds the application
 * and enters its event loop. setup_shell is the builder's setup step. It opens the log, installs
 * the panic hook, migrates the bundle, clears leftovers, builds the main window and starts the
 * local server last. Failures before the loop go through fail_start.
 */
#include "lib/startup.h"

#include <unistd.h>

#include <cassert>
#include <cstring>
#include <string>

#include "base/launch_instant.h"
#include "base/log.h"
#include "base/main_window.h"
#include "base/panic.h"
#include "config/app_context.h"
#include "config/asset_table.h"
#include "download/download.h"
#include "lib/bundle_migration.h"
#include "lib/exit_hooks.h"
#include "lib/sidecar.h"
#include "picker/local_server.h"
#include "platform/child_process.h"
#include "platform/dialogs.h"
#include "platform/os.h"
#include "platform/panic_sink.h"
#include "platform/updater.h"

namespace korvane_lib {
namespace {

// Stack size of the context thread: 8 × 1024 × 1024 = 8 388 608 bytes, the 8MiB named in the
// failure text.
constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Start-up failures before the event loop: one line straight to standard error, then
// START_FAILURE_EXIT_CODE.
[[noreturn]] void fail_start(const std::string& line) {
  // The line is written in one call with its newline, and the write result is ignored. _exit then
  // skips static destructors and atexit handlers.
  const std::string text = line + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  ::_exit(platform::START_FAILURE_EXIT_CODE);
}

}  // namespace

korvane_config::AppContext build_context_on_thread(korvane_config::AssetTable assets) {
  korvane_config::AppContextSlot slot;
  // The lambda holds references to assets and slot. They stay valid because the join below waits
  // for the thread before this frame ends.
  platform::Result<platform::ReportingThread> thread = platform::ReportingThread::start(
      [&assets, &slot] { korvane_config::app_context_thread(std::move(assets), slot); }, kContextThreadStack);
  if (!thread.ok()) fail_start("unable to create thread with 8MiB stack: " + thread.error().text);
  thread.value().join();
  // An empty context is a failure whose cause comes from slot.failure; otherwise the context is
  // moved out of the slot.
  if (!slot.context) fail_start("the generated application context failed during its creation: " + slot.failure);
  return std::move(*slot.context);
}


platform::Result<void> build_main_window(const platform::App& app) {
  assert(app.on_main_thread());
  const korvane_config::WindowSettings* main =
      korvane_config::find_window_definition(app.context().config, MAIN_WINDOW_LABEL);
  // A null result, meaning no definition with the label, becomes the error that setup_shell
  // returns.
  if (main == nullptr)
    return platform::Error{"uygulamanın yapılandırma dosyasında \"main\" etiketli ana pencere tanımı yok"};
  platform::WindowBuilder builder(app, *main);
  builder.download_handler(&download::download_handler);
  auto window = builder.build();
  // On success the window value is dropped here; only the build result matters.
  if (!window.ok()) return window.error();
  return {};
}

platform::Result<std::filesystem::path> shell_data_dir(const platform::App& app) {
  auto data = app.data_dir();
  if (!data.ok()) return data.error();
  return data.value() / "Korvane";
}

platform::Result<void> setup_shell(const platform::App& app) {
  assert(app.on_main_thread());
  // Taken before any other setup step.
  LAUNCH_INSTANT.set_once(app.runtime().now());

  auto data = shell_data_dir(app);
  if (data.ok()) {
    open_shell_log(data.value(), app.context().config.appVersion);
    install_panic_hook();
  } else {
    log_line("[korvane] veri klasörü çözülemedi, dosya logu yok: " + data.error().text);
  }

  migrate_bundle_name(app);  // ends the process (exit code 0) once the relaunch has started
  start_old_identity_cleanup(app);
  // Leftovers are removed only when the executable's path is known; a failure to find it is
  // silent.
  if (auto exe = platform::os::executable_path(); exe.ok()) platform::remove_update_leftovers(exe.value());

  // This is the only error setup_shell returns.
  if (auto built = build_main_window(app); !built.ok()) return built.error();

  // Started only after the main window is built. Returning here means the start was attempted, not
  // that it succeeded.
  start_local_server(app);  // reports its own failures through the fatal error dialog
  return {};
}

void run_shell() {
  route_platform_panics();

  platform::AppBuilder builder;
  builder.facility(std::make_shared<platform::ChildProcesses>());
  builder.facility(std::make_shared<platform::Dialogs>());
  builder.facility(std::make_shared<platform::UpdaterFacility>());
  builder.manage<picker::LocalServer>();
  builder.manage<Sidecar>();
  builder.setup(&setup_shell);
  builder.on_window_event(&on_window_event);

  // Built after the builder is fully configured and before build, which takes the context by move.
  korvane_config::AppContext context = build_context_on_thread(korvane_config::embedded_assets());

  auto app = builder.build(std::move(context));
  if (!app.ok()) fail_start("Korvane kabuğu oluşturulamadı: " + app.error().text);

  app.value().run(&on_run_event);
}

}  // namespace korvane_lib
