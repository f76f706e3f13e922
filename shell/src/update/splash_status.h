// The status line of the splash page, driven from the shell.
#pragma once

#include <string>
#include <string_view>

namespace platform {
class App;
}

namespace korvane_lib::update {

// "window.__korvaneStatus && window.__korvaneStatus(<text as a JSON string>, true|false)".
// The guard makes the script a no-op on a page without that function (the server's page).
// A text that cannot be quoted (invalid UTF-8) is passed as "".
[[nodiscard]] std::string splash_status_script(std::string_view text, bool done);

// Hands splash_status_script(text, done) to the main window; returns without waiting. Does
// nothing without a main window; an evaluation error is dropped. Any thread.
void splash_status(const platform::App& app, std::string_view text, bool done);

}  // namespace korvane_lib::update
