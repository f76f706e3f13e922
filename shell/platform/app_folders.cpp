// App's folder lookups: the backend knows the home and Downloads folders (a test backend may
// pretend there is no home), the system layer the rest.

#include <string>
#include <system_error>

#include "platform/core.h"
#include "platform/os.h"

namespace platform {

Result<std::filesystem::path> App::home_dir() const { return core_->impl->home_dir(); }

Result<std::filesystem::path> App::data_dir() const {
  return os::user_data_dir([this] { return home_dir(); });
}

Result<std::filesystem::path> App::resource_dir() const {
  auto exe = executable_dir();
  if (!exe.ok()) return exe.error();
  return exe.value().parent_path() / "Resources";
}

Result<std::filesystem::path> App::download_dir() const {
  std::error_code ec;
  if (auto platform = core_->impl->download_dir(); platform.ok() && std::filesystem::is_directory(platform.value(), ec))
    return platform;
  auto home = home_dir();
  if (!home.ok()) return home.error();
  return home.value() / "Downloads";
}

Result<std::filesystem::path> App::temp_dir() const {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return Error{"unknown path: temporary folder: " + ec.message()};
  return dir;
}

Result<std::filesystem::path> App::executable_dir() const {
  auto exe = os::executable_path();
  if (!exe.ok()) return exe.error();
  return exe.value().parent_path();
}

Result<std::filesystem::path> App::executable_path() const { return os::executable_path(); }

}  // namespace platform
