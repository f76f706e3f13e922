#include "picker/local_server.h"

#include <utility>

namespace korvane_lib::picker {

void LocalServer::replace(ServerInfo info) {
  std::optional<ServerInfo> previous;  // dropped after the lock is released
  std::lock_guard lock(mutex_);
  previous = std::exchange(info_, std::move(info));
}

std::optional<ServerInfo> LocalServer::copy() const {
  std::lock_guard lock(mutex_);
  return info_;
}

}  // namespace korvane_lib::picker
