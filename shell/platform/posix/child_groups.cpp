/*
 * Keeps a mutex-guarded set of live child group ids, added at spawn and removed before reaping, so
 * kill_all_child_groups can SIGKILL every group still in it.
 */
#include "platform/posix/child_groups.h"

#include <signal.h>

#include <mutex>
#include <set>

#include "platform/child_process.h"

namespace platform {
namespace detail {
namespace {

struct LiveGroups {
  std::mutex mutex;
  std::set<pid_t> pgids;
};

LiveGroups& live_groups() {
  static auto* groups = new LiveGroups;  // process-wide and never destroyed: detached threads use it
  return *groups;
}

}  // namespace

void remember_child_group(pid_t pgid) {
  LiveGroups& groups = live_groups();
  std::lock_guard lock(groups.mutex);
  groups.pgids.insert(pgid);
}

void forget_child_group(pid_t pgid) {
  LiveGroups& groups = live_groups();
  std::lock_guard lock(groups.mutex);
  groups.pgids.erase(pgid);
}

}  // namespace detail

void kill_all_child_groups() noexcept {
  detail::LiveGroups& groups = detail::live_groups();
  std::lock_guard lock(groups.mutex);
  // The negative id addresses the whole group, and failures such as ESRCH are ignored.
  for (pid_t pgid : groups.pgids) ::kill(-pgid, SIGKILL);
}

}  // namespace platform
