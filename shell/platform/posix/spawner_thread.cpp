#include "platform/posix/spawner_thread.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "platform/panic_sink.h"

namespace platform::detail {
namespace {

// Guarded by mutex: jobs, owner. `owner` is the process whose thread serves `jobs`.
struct Spawner {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  pid_t owner = -1;
};

}  // namespace

Result<void> on_spawner_thread(std::function<void()> job) {
  static auto* spawner = new Spawner;  // never destroyed: its thread runs until the process ends
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  {
    std::lock_guard lock(spawner->mutex);
    if (spawner->owner != ::getpid()) {
      spawner->jobs.clear();
      Result<void> started = start_reporting_thread([] {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
        for (;;) {
          std::function<void()> next;
          {
            std::unique_lock wait_lock(spawner->mutex);
            spawner->wake.wait(wait_lock, [&] { return !spawner->jobs.empty(); });
            next = std::move(spawner->jobs.front());
            spawner->jobs.pop_front();
          }
          next();
        }
      });
      if (!started.ok()) return Error{"spawner thread: " + started.error().text};
      spawner->owner = ::getpid();
    }
    // A job that throws is reported and still releases its caller.
    spawner->jobs.push_back([job = std::move(job), done] {
      run_reporting(job);
      done->set_value();
    });
  }
  spawner->wake.notify_one();
  finished.wait();
  return {};
}

}  // namespace platform::detail
