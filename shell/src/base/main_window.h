// The main window's identity: the one web-view window of the shell, found by its label by every
// module that acts on it (supervision, navigation, the update flow, the file picker, downloads).
#pragma once

#include <optional>
#include <string_view>

#include "platform/app.h"
#include "platform/window.h"

namespace korvane_lib {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

// The main window; empty when there is none (before the setup step built it, after it closed).
// Any thread.
[[nodiscard]] std::optional<platform::Window> main_window(const platform::App& app);

// Gives `window`, when present, its plain title "Korvane" back; an error is dropped.
void reset_window_title(const std::optional<platform::Window>& window);

}  // namespace korvane_lib
