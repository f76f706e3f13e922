/*
 * Sends a status text to the main window's page by evaluating a guarded JavaScript call. A missing
 * window or a failed evaluation is ignored.
 */
#include "update/splash_status.h"

#include <nlohmann/json.hpp>

#include "base/main_window.h"
#include "platform/app.h"

namespace korvane_lib::update {

std::string splash_status_script(std::string_view text, bool done) {
  std::string quoted;
  try {
    // JSON quoting escapes quotes and control characters. Invalid UTF-8 makes dump throw, and the
    // status becomes an empty string.
    quoted = nlohmann::json(std::string(text)).dump();  // non-ASCII passes through as UTF-8
  } catch (const nlohmann::json::exception&) {
    quoted = "\"\"";
  }
  // The && guard makes the script do nothing when the page lacks __korvaneStatus.
  return "window.__korvaneStatus && window.__korvaneStatus(" + quoted + ", " + (done ? "true" : "false") + ")";
}

void splash_status(const platform::App& app, std::string_view text, bool done) {
  std::optional<platform::Window> window = main_window(app);
  if (!window) return;
  platform::Result<void> ignored = window->eval(splash_status_script(text, done));
  (void)ignored;
}

}  // namespace korvane_lib::update
