// Moving the main window from the splash page to the local server's page.
#pragma once

#include <memory>
#include <string>

#include "lib/sidecar.h"
#include "platform/app.h"

namespace korvane_lib {

// The navigation step built for one ready line, owned by whoever will call it (the update flow)
// and consumed by navigate_to_server. Move-only so that it runs at most once.
// announced_url: the URL exactly as announced, token query included (never logged).
// base_url: the same without query and fragment (what failure reports show).
struct PendingNavigation {
  platform::App app;
  std::string announced_url;
  std::string base_url;
  std::shared_ptr<ReadyState> ready_state;

  PendingNavigation(platform::App app, std::string announced_url, std::string base_url,
                    std::shared_ptr<ReadyState> ready_state);
  PendingNavigation(PendingNavigation&&) = default;
  PendingNavigation& operator=(PendingNavigation&&) = default;
  PendingNavigation(const PendingNavigation&) = delete;
  PendingNavigation& operator=(const PendingNavigation&) = delete;
};

// Logs the hand-over, then asks the main window to load the announced URL; returns without
// waiting for the page. A URL that does not parse, a missing main window or an undeliverable
// request goes to show_fatal_error with
// "Pencere sunucu adresine yönlendirilemedi (<base_url>): <error>". Any thread.
void navigate_to_server(PendingNavigation navigation);

}  // namespace korvane_lib
