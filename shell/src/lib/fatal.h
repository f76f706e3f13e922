// The one fatal error dialog of the process: a server that could not start, ended, never
// announced itself, or whose page could not be opened.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/dialogs.h"

namespace korvane_lib {

// Set by the first show_fatal_error call that is not silenced by Sidecar.quitting.
extern std::atomic<bool> FATAL_ERROR_SHOWN;

// "Korvane sunucusu başlatılamadı.\n\n" + reason, and when `tail` is not empty
// "\n\nSunucu çıktısı (son satırlar):\n" + tail.
[[nodiscard]] std::string fatal_error_message(std::string_view reason, std::string_view tail);

// Logs "[korvane] HATA: " + reason and hands the error dialog (title "Korvane") to the main
// thread; returns at once. Both texts are masked (mask_secrets), so `reason` and `tail` may hold
// an announced URL as it came. Its answer, whatever it is, exits the application with code 1.
// Silent (nothing logged, no dialog) while the shell quits or after the first report. Any thread.
void show_fatal_error(const platform::App& app, const std::string& reason, const std::string& tail);

// Completion of the fatal dialog, on a dialog facility thread: exit with code 1.
void exit_after_fatal_error(const platform::App& app, platform::MessageAnswer answer);

}  // namespace korvane_lib
