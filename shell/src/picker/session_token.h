// Requests from the shell to its local server: the client they share and the token header.
// Pure values; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.h"

namespace korvane_lib::picker {

inline constexpr std::string_view SESSION_TOKEN_HEADER = "X-Korvane-Token";
// Total time of one request to the local server.
inline constexpr std::chrono::seconds LOCAL_SERVER_TIMEOUT{5};

// A client for the local server: no proxy, LOCAL_SERVER_TIMEOUT per request on the runtime's
// clock. Fails when the HTTP library cannot be initialised.
[[nodiscard]] platform::Result<platform::HttpClient> local_server_client();

// Adds X-Korvane-Token with `token` when one is known; returns `request` unchanged otherwise.
// The value never appears in an error text of the request. A token that is no valid header
// value (CR, LF, NUL, another control character) makes the request fail when it is sent,
// instead of sending a forged header.
[[nodiscard]] platform::HttpRequest with_session_token(platform::HttpRequest request,
                                                       const std::optional<std::string>& token);

}  // namespace korvane_lib::picker
