#include "lib/fatal.h"

#include "base/log.h"
#include "base/url_secrets.h"
#include "lib/sidecar.h"

namespace korvane_lib {

std::atomic<bool> FATAL_ERROR_SHOWN{false};

std::string fatal_error_message(std::string_view reason, std::string_view tail) {
  std::string message = "Korvane sunucusu başlatılamadı.\n\n";
  message += reason;
  if (!tail.empty()) {
    message += "\n\nSunucu çıktısı (son satırlar):\n";
    message += tail;
  }
  return message;
}

void show_fatal_error(const platform::App& app, const std::string& reason, const std::string& tail) {
  // The quitting test comes first, so a report during quitting does not use up the once-flag.
  if (const Sidecar* sidecar = app.state<Sidecar>(); sidecar != nullptr && sidecar->quitting.load()) return;
  if (FATAL_ERROR_SHOWN.exchange(true)) return;
  log_line("[korvane] HATA: " + reason);
  // A quit signal or a closed window while the dialog is open still ends with the failure's code.
  app.set_quit_code(1);

  platform::MessageDialog dialog;
  dialog.kind = platform::MessageKind::Error;
  dialog.title = "Korvane";
  // The reason and the server's lines may carry an announced URL.
  dialog.text = mask_secrets(fatal_error_message(reason, tail));
  platform::Dialogs fallback;  // stateless: the registered facility behaves the same
  const platform::Dialogs* dialogs = app.facility<platform::Dialogs>();
  // When the main thread takes no more work the dialog is dropped; the flag stays set.
  bool handed_over = (dialogs != nullptr ? dialogs : &fallback)
                         ->show_message(app, std::move(dialog),
                                        [app](platform::MessageAnswer answer) { exit_after_fatal_error(app, answer); });
  (void)handed_over;
}

void exit_after_fatal_error(const platform::App& app, platform::MessageAnswer /*answer*/) { app.exit(1); }

}  // namespace korvane_lib
