#include "platform/headless/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace platform::headless {
namespace {

// Guarded by mutex: fd, opened. Leaked with the process: tasks may journal while it ends.
struct JournalFile {
  std::mutex mutex;
  int fd = -1;
  bool opened = false;
};

JournalFile& journal_file() {
  static JournalFile* file = new JournalFile;
  return *file;
}

}  // namespace

void journal(const nlohmann::json& record) {
  std::string line;
  try {
    line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } catch (...) {
    return;
  }
  JournalFile& file = journal_file();
  std::lock_guard lock(file.mutex);
  if (!file.opened) {
    file.opened = true;
    if (const char* path = std::getenv("KORVANE_HEADLESS_JOURNAL"); path && *path)
      file.fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  }
  if (file.fd < 0) return;
  // One write per record: with O_APPEND the line lands whole even if a child shares the file.
  (void)!::write(file.fd, line.data(), line.size());
}

}  // namespace platform::headless
