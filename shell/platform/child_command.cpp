// What to start: the Command's environment and the bundled-program lookup. Plain C++; the start
// itself is the system's (posix/child_spawn.cpp).

#include <utility>

#include "config/app_context.h"
#include "platform/app.h"
#include "platform/child_process.h"

namespace platform {

// A later call with the same name replaces the earlier value; at spawn these entries also replace
// inherited variables of that name.
Command& Command::env(std::string name, std::string value) {
  env_[std::move(name)] = std::move(value);
  return *this;
}

// Copies each pair over any value already set for that name.
Command& Command::envs(const std::map<std::string, std::string>& vars) {
  for (const auto& [name, value] : vars) env_[name] = value;
  return *this;
}

Result<Command> ChildProcesses::sidecar_in(const std::vector<std::string>& external_bin,
                                           const std::filesystem::path& executable_dir, std::string_view name) {
  // Only the last component of each externalBin entry is compared, so an entry "bin/tool" admits
  // the name "tool"; the command still runs executable_dir/tool, not the entry's own path.
  for (const std::string& entry : external_bin) {
    if (std::filesystem::path(entry).filename() == std::filesystem::path(name))
      return Command(executable_dir / std::filesystem::path(name));
  }
  return Error{"program " + std::string(name) + " is not listed in bundle.externalBin"};
}

Result<Command> ChildProcesses::sidecar(const App& app, std::string_view name) const {
  // A failure to find the executable's folder is passed on unchanged.
  Result<std::filesystem::path> dir = app.executable_dir();
  if (!dir.ok()) return dir.error();
  return sidecar_in(app.context().config.bundle.externalBin, dir.value(), name);
}

}  // namespace platform
