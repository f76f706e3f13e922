#include "lib/navigation.h"

#include "base/log.h"
#include "base/main_window.h"
#include "base/ready_line.h"
#include "lib/fatal.h"

namespace korvane_lib {

PendingNavigation::PendingNavigation(platform::App app, std::string announced_url, std::string base_url,
                                     std::shared_ptr<ReadyState> ready_state)
    : app(std::move(app)),
      announced_url(std::move(announced_url)),
      base_url(std::move(base_url)),
      ready_state(std::move(ready_state)) {}

void navigate_to_server(PendingNavigation navigation) {
  log_line("[korvane] açılış ekranı kapanıyor, uygulama yükleniyor");
  std::optional<std::string> error;
  platform::Result<std::string> url = parse_absolute_url(navigation.announced_url);
  if (!url.ok()) {
    error = url.error().text;
  } else if (std::optional<platform::Window> window = main_window(navigation.app); !window) {
    error = "webview not found";
  } else if (platform::Result<void> sent = window->navigate(url.value()); !sent.ok()) {
    error = sent.error().text;
  }
  if (!error) return;
  // base_url is the announced text itself when that was no URL, and a parser's message may
  // quote the text: show_fatal_error masks the reason once, in the log line and in the dialog.
  std::string reason = "Pencere sunucu adresine yönlendirilemedi (" + navigation.base_url + "): " + *error;
  show_fatal_error(navigation.app, reason, stderr_tail_text(*navigation.ready_state));
}

}  // namespace korvane_lib
