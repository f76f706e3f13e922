// The Linux layer's file and text services: GIO's copy, GLib's Unicode case mapping.

#include <gio/gio.h>
#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace platform {

Result<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // GIO refuses a special file as the source, but opens one at the destination and waits there
  // for a pipe's reader: whatever stands at `to` must be a regular file to be replaced.
  struct stat st {};
  if (::stat(to.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return Error{S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file"};
  g_autoptr(GFile) source = g_file_new_for_path(from.c_str());
  g_autoptr(GFile) target = g_file_new_for_path(to.c_str());
  g_autoptr(GError) error = nullptr;
  if (!g_file_copy(source, target, static_cast<GFileCopyFlags>(G_FILE_COPY_OVERWRITE | G_FILE_COPY_NOFOLLOW_SYMLINKS),
                   nullptr, nullptr, nullptr, &error))
    return Error{error != nullptr ? error->message : "copy failed"};
  return {};
}

std::optional<std::string> upper_case(std::string_view text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
  g_autofree gchar* upper = g_utf8_strup(text.data(), static_cast<gssize>(text.size()));
  return std::string(upper);
}

}  // namespace platform
