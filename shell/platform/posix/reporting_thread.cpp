// The POSIX layer's joinable thread: pthreads, because only they take a stack size.

#include <pthread.h>

#include <cstring>

#include "platform/panic_sink.h"

namespace platform {

struct ReportingThread::Handle {
  pthread_t thread{};
  // Set after pthread_join, so a second join() (the destructor after an explicit join) does
  // nothing.
  bool joined = false;
  std::function<void()> body;
  std::source_location where;
};

namespace {

void* run_body(void* arg) {
  auto* handle = static_cast<ReportingThread::Handle*>(arg);
  run_reporting(handle->body, handle->where);
  return nullptr;
}

}  // namespace

ReportingThread::ReportingThread(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
ReportingThread::ReportingThread(ReportingThread&&) noexcept = default;
// Joins this object's own thread first, blocking until it finishes, before taking the other's
// handle.
ReportingThread& ReportingThread::operator=(ReportingThread&& other) noexcept {
  if (this != &other) {
    join();
    handle_ = std::move(other.handle_);
  }
  return *this;
}
ReportingThread::~ReportingThread() { join(); }

Result<ReportingThread> ReportingThread::start(std::function<void()> body, std::size_t stack_bytes,
                                               const std::source_location& where) {
  // The handle is the thread's argument: it stays at its address until the thread is joined.
  auto handle = std::make_unique<Handle>();
  handle->body = std::move(body);
  handle->where = where;
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return Error{std::strerror(rc)};
  // A stack_bytes of zero keeps the system default, and a size pthread_attr_setstacksize rejects
  // fails the start with its error.
  if (stack_bytes > 0) rc = pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc == 0) rc = pthread_create(&handle->thread, &attr, &run_body, handle.get());
  pthread_attr_destroy(&attr);
  // When creation fails, the handle dies here, and no thread ever received its address.
  if (rc != 0) return Error{std::strerror(rc)};
  return ReportingThread(std::move(handle));
}

void ReportingThread::join() {
  // A moved-from object holds no handle.
  if (!handle_ || handle_->joined) return;
  pthread_join(handle_->thread, nullptr);
  handle_->joined = true;
}

}  // namespace platform
