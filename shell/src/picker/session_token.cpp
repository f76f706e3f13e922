/*
 * Creates the HTTP client for local-server requests with LOCAL_SERVER_TIMEOUT, and adds the
 * session token as a secret header only when a token is present.
 */
#include "picker/session_token.h"

#include <utility>

namespace korvane_lib::picker {

platform::Result<platform::HttpClient> local_server_client() {
  platform::HttpSettings settings;
  settings.timeout = LOCAL_SERVER_TIMEOUT;
  return platform::HttpClient::create(std::move(settings));
}

platform::HttpRequest with_session_token(platform::HttpRequest request, const std::optional<std::string>& token) {
  if (token) request.secret_header(std::string(SESSION_TOKEN_HEADER), *token);
  return request;
}

}  // namespace korvane_lib::picker
