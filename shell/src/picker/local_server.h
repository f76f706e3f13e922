// What the shell knows of the running local server: its base URL and session token, learned
// from the server's ready line. Managed state of the application, registered empty.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace korvane_lib::picker {

// base_url: the announced URL without query and fragment (route names are appended to it with
// no separator), or the announced text itself when it was no URL.
// token: the decoded `korvane_token` query value, when the URL carried one.
struct ServerInfo {
  std::string base_url;
  std::optional<std::string> token;
};

// Guarded by mutex_: info_. Empty until the first ready line, replaced whole by every later
// one, never emptied again. The lock is held only to copy or replace; nothing is called under it.
class LocalServer {
 public:
  void replace(ServerInfo info);
  // A copy of the current info; empty before the first ready line.
  [[nodiscard]] std::optional<ServerInfo> copy() const;

 private:
  mutable std::mutex mutex_;
  std::optional<ServerInfo> info_;
};

}  // namespace korvane_lib::picker
