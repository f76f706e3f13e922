#include "base/main_window.h"

namespace korvane_lib {

std::optional<platform::Window> main_window(const platform::App& app) { return app.get_window(MAIN_WINDOW_LABEL); }

void reset_window_title(const std::optional<platform::Window>& window) {
  if (!window) return;
  platform::Result<void> ignored = window->set_title("Korvane");
  (void)ignored;
}

}  // namespace korvane_lib
