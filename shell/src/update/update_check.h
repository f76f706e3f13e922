// The network-facing steps of the update flow: one update check (the local server's settings
// and proxy, then the updater facility) and the install of an accepted release with its
// progress in the window title and on the splash page.
//
// Threads: both run on the async runtime (the launch check as a task of its own, periodic checks
// and installs inside the flow's task); none may run on the main thread. Each check builds its
// own local client and updater, so checks of different flows may overlap.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "picker/session_token.h"
#include "platform/app.h"
#include "platform/http.h"
#include "platform/updater.h"

namespace korvane_lib::update {

inline constexpr std::chrono::seconds LOCAL_REQUEST_TIMEOUT = picker::LOCAL_SERVER_TIMEOUT;
inline constexpr std::chrono::seconds UPDATE_REQUEST_TIMEOUT{600};

// GET `url` on `client`, with the session token header when `token` is set; the body as JSON.
// Fails with the client's error text (transport, timeout, status 400-599, a body that is no JSON).
[[nodiscard]] platform::Result<nlohmann::json> get_local_json(const platform::HttpClient& client, const std::string& url,
                                                              const std::optional<std::string>& token);

// One update check. Never fails: every failure is logged and answers "no update".
[[nodiscard]] std::optional<platform::UpdateRecord> check_for_update(const platform::App& app,
                                                                     const std::string& base_url,
                                                                     const std::optional<std::string>& token);

// The launch check's task body: check_for_update on owned inputs.
[[nodiscard]] std::optional<platform::UpdateRecord> update_check_task(platform::App app, std::string base_url,
                                                                      std::optional<std::string> token);

// The client hook for `network.verify_tls` false: certificate and host name verification off,
// nothing else changed.
[[nodiscard]] platform::HttpSettings accept_invalid_certificates(platform::HttpSettings settings);

// Downloads, verifies and installs `record`, showing the progress, then restarts the application
// (does not return). On failure logs, resets the title, queues the error dialog and returns.
// One install at a time per process: while one runs, another call logs that and returns.
void install_update(platform::UpdateRecord record, const platform::App& app);

}  // namespace korvane_lib::update
