#include "lib/main_window.h"

#include <cassert>

#include "config/app_context.h"
#include "download/download.h"

namespace korvane_lib {

platform::Result<void> build_main_window(const platform::App& app) {
  assert(app.on_main_thread());
  const korvane_config::WindowSettings* main =
      korvane_config::find_window_definition(app.context().config, MAIN_WINDOW_LABEL);
  if (main == nullptr)
    return platform::Error{"uygulamanın yapılandırma dosyasında \"main\" etiketli ana pencere tanımı yok"};
  platform::WindowBuilder builder(app, *main);
  builder.download_handler(&download::download_handler);
  auto window = builder.build();
  if (!window.ok()) return window.error();
  return {};
}

std::optional<platform::Window> main_window(const platform::App& app) { return app.get_window(MAIN_WINDOW_LABEL); }

void reset_window_title(const std::optional<platform::Window>& window) {
  if (!window) return;
  platform::Result<void> ignored = window->set_title("Korvane");
  (void)ignored;
}

}  // namespace korvane_lib
