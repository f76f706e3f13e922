#include "platform/bundle_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/http.h"
#include "platform/tree_walk.h"
#include "platform/utf8.h"

namespace platform {
namespace {

struct ReadCloser {
  void operator()(archive* a) const noexcept { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const noexcept { archive_write_free(a); }
};

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return decode_lossy(text != nullptr ? text : "unknown libarchive error");
}

// Splits a relative entry name into its components, dropping "." and empty ones. Fails on "..".
bool components(std::string_view name, std::vector<std::string>& out) {
  out.clear();
  while (!name.empty()) {
    const std::size_t slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    if (part == "..") return false;
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return true;
}

// The entries of an archive as a tree of names, each with its file type; a folder made on the way
// to an entry counts as a folder entry. Flat (node ids, no recursion) and linear in the names'
// components, so that neither a deep name nor many of them costs more than their length.
class EntryTree {
 public:
  static constexpr std::size_t kTop = 0;  // the extraction folder itself
  std::optional<std::size_t> child(std::size_t parent, const std::string& name) const {
    auto it = children_.find({parent, name});
    if (it == children_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t add(std::size_t parent, const std::string& name, mode_t type) {
    types_.push_back(type);
    children_.emplace(std::make_pair(parent, name), types_.size() - 1);
    return types_.size() - 1;
  }
  mode_t type(std::size_t node) const { return types_[node]; }

 private:
  std::vector<mode_t> types_{AE_IFDIR};
  std::map<std::pair<std::size_t, std::string>, std::size_t> children_;
};

std::string join(const std::vector<std::string>& parts) {
  std::string s;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) s += '/';
    s += parts[i];
  }
  return s;
}

// An entry's name as error texts show it: raw bytes as decode_lossy shows them, a long one cut (at a
// character's start).
std::string shown_name(const std::string& name) {
  constexpr std::size_t kShown = 200;
  if (name.size() <= kShown) return decode_lossy(name);
  const std::size_t cut = utf8_cut(name, kShown, Utf8Unit::Bytes);
  return decode_lossy(name.substr(0, cut)) + "… (" + std::to_string(name.size()) + " bytes)";
}

// Whether the link at `entry` (components, the root first) with `target` stays inside the root:
// the target is resolved lexically against the link's folder and must not climb above the root.
bool link_stays_inside(const std::vector<std::string>& entry, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string> path(entry.begin(), entry.end() - 1);  // the link's folder
  while (!target.empty()) {
    const std::size_t slash = target.find('/');
    std::string_view part = target.substr(0, slash);
    if (part == "..") {
      if (path.size() <= 1) return false;  // would leave the root folder
      path.pop_back();
    } else if (!part.empty() && part != ".") {
      path.emplace_back(part);
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return !path.empty();
}

Error refuse(const std::string& name, const std::string& why) {
  return Error{"the update archive is refused: entry \"" + shown_name(name) + "\" " + why};
}

// Where every symbolic link below `root` leads once fully resolved on disk (links through links,
// ".." after a link): each must stay inside `root`. A chain whose links each stay inside on
// their own may still lead out; only the resolved target tells. A loop is refused too, and so is
// a tree the walk could not read to its end: what was not read was not checked.
Result<void> check_links_resolve_inside(const std::filesystem::path& root) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::canonical(root, ec);
  if (ec) return Error{"check the update archive: " + root.string() + ": " + ec.message()};
  std::optional<Error> refusal;
  Result<void> walked = walk_tree(base, [&](const TreeEntry& entry) -> Result<void> {
    if (entry.type != S_IFLNK) return {};
    std::filesystem::path relative;
    for (const std::string& name : entry.path) relative /= name;
    auto refuse_link = [&](const std::string& why) {
      refusal = refuse(relative.string(), why);
      return Result<void>(*refusal);
    };
    // The target read through the link's folder: the link's full path may be longer than a
    // path the system takes. Resolved against the link's folder, not through the link itself,
    // which would stop at the link when its target does not exist.
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(entry.folder_fd, entry.path.back().c_str(), target.data(), target.size());
    if (length < 0) return refuse_link(std::string("is a link that cannot be read (") + std::strerror(errno) + ")");
    target.resize(static_cast<std::size_t>(length));
    const std::filesystem::path resolved =
        std::filesystem::weakly_canonical(base / relative.parent_path() / target, ec);
    if (ec) return refuse_link("is a link that cannot be resolved (" + ec.message() + ")");
    const std::filesystem::path inside = resolved.lexically_relative(base);
    if (inside.empty() || *inside.begin() == "..") return refuse_link("is a link that resolves outside the bundle");
    return {};
  });
  if (refusal) return *refusal;
  if (!walked.ok())
    return Error{"the update archive is refused: its tree could not be checked to the end: " + walked.error().text};
  return {};
}

// The new bundle's executable is a regular file this user may execute (not a link, a folder or
// anything an entry put in its place).
Result<void> check_executable(const std::filesystem::path& file, const std::string& shown) {
  struct stat st{};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(file.c_str(), X_OK) != 0)
    return Error{"the update archive is refused: " + shown + " is no executable regular file"};
  return {};
}

// The permission bits only: no set-user-id, set-group-id or sticky bit. Without
// ARCHIVE_EXTRACT_PERM libarchive applies the process's umask to what is left.
mode_t permission_bits(mode_t archived) { return archived & 0777; }

Result<std::filesystem::path> make_temp_dir(const std::filesystem::path& pattern) {
  std::string tmpl = pattern.string();
  if (::mkdtemp(tmpl.data()) == nullptr)
    return Error{"create " + pattern.parent_path().string() + ": " + std::strerror(errno)};
  return std::filesystem::path(tmpl);
}

// Removes `p` and everything below it, at any depth the archive could make. Folders the archive
// made unwritable or unsearchable for their owner are opened up first (their modes are applied
// when extraction ends), so that a refused archive never leaves its folder behind.
void remove_quietly(const std::filesystem::path& p) { (void)remove_tree(p); }

}  // namespace

bool left_by_ended_install(const std::string& file_name, const std::string& prefix) {
  if (file_name.rfind(prefix, 0) != 0) return false;
  const std::string rest = file_name.substr(prefix.size());
  const std::size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string::npos || rest.find_first_not_of("0123456789") != dash) return false;
  pid_t owner = 0;
  try {
    owner = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
  } catch (const std::exception&) {
    return false;
  }
  // This process installs nothing yet when it looks; another live one may be installing.
  return owner == ::getpid() || (::kill(owner, 0) != 0 && errno == ESRCH);
}

void remove_install_leftovers(const std::filesystem::path& folder, const std::vector<std::string>& prefixes) {
  std::error_code ec;
  std::vector<std::filesystem::path> found;
  // increment(ec), not ++: a folder that fails to read ends the listing instead of throwing.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file_name = it->path().filename().string();
    for (const std::string& prefix : prefixes)
      if (left_by_ended_install(file_name, prefix)) found.push_back(it->path());
  }
  for (const auto& path : found) remove_quietly(path);
}

std::filesystem::path bundle_of_executable(const std::filesystem::path& executable) {
  return executable.parent_path().parent_path().parent_path();
}

Result<void> extract_bundle_archive(const std::filesystem::path& archive_path, const std::filesystem::path& destination,
                                    const std::string& root_name, const std::filesystem::path& required_file) {
  // The archive lies in a folder of the temporary folder: whatever was put in its place, only a
  // regular file is read, and opening never waits. The descriptor outlives the reader below.
  Result<UniqueFd> file = open_regular_file(archive_path, O_RDONLY);
  if (!file.ok()) return Error{"open the update archive: " + archive_path.string() + ": " + file.error().text};
  std::unique_ptr<archive, ReadCloser> in(archive_read_new());
  std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
  if (!in || !out) return Error{"extract the update archive: out of memory"};
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Owner, ACLs and archived special mode bits are not restored: the bundle belongs to whoever
  // runs the update, with the modes its own files get (permission_bits, then the umask). The secure flags repeat the
  // checks below inside libarchive as a second line; no entry replaces another (below).
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_fd(in.get(), file.value().get(), 64 * 1024) != ARCHIVE_OK)
    return Error{"open the update archive: " + archive_text(in.get())};

  EntryTree tree;
  std::uint64_t content_bytes = 0;  // the sizes of the file entries so far, as their headers say
  bool saw_required = false;
  const std::string required = root_name + "/" + required_file.generic_string();
  std::vector<std::string> parts;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return Error{"read the update archive: " + archive_text(in.get())};
    if (archive_filter_code(in.get(), 0) != ARCHIVE_FILTER_GZIP)
      return Error{"the update archive is refused: it is not gzip-compressed"};
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw != nullptr ? raw : "";
    if (name.size() > BUNDLE_MAX_NAME_BYTES)
      return refuse(name, "has a name longer than " + std::to_string(BUNDLE_MAX_NAME_BYTES) + " bytes");
    if (name.empty() || name.front() == '/') return refuse(name, "has an absolute name");
    if (!components(name, parts)) return refuse(name, "climbs out with \"..\"");
    if (parts.empty() || parts.front() != root_name) return refuse(name, "lies outside " + root_name + "/");
    if (parts.size() > BUNDLE_MAX_DEPTH)
      return refuse(name, "lies more than " + std::to_string(BUNDLE_MAX_DEPTH) + " levels deep");
    // The folders on the way: each an earlier folder entry, or made now as one (libarchive makes
    // them); never below a file or through a link.
    std::size_t folder = EntryTree::kTop;
    for (std::size_t n = 0; n + 1 < parts.size(); ++n) {
      if (std::optional<std::size_t> known = tree.child(folder, parts[n])) {
        if (tree.type(*known) != AE_IFDIR)
          return refuse(name, tree.type(*known) == AE_IFLNK ? "would be written through a symbolic link"
                                                            : "lies below an entry that is no folder");
        folder = *known;
      } else {
        folder = tree.add(folder, parts[n], AE_IFDIR);
      }
    }
    if (archive_entry_hardlink(entry) != nullptr) return refuse(name, "is a hard link");
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !link_stays_inside(parts, target))
        return refuse(name, "is a link that leaves " + root_name + "/");
    } else if (type == AE_IFREG) {
      // What a file entry writes is bounded by its header's size (a sparse file's too), so the
      // sum bounds the disk an archive can fill before any of it is written.
      const la_int64_t size = archive_entry_size(entry);
      content_bytes += size > 0 ? static_cast<std::uint64_t>(size) : 0;
      if (size < 0 || static_cast<std::uint64_t>(size) > BUNDLE_MAX_CONTENT_BYTES ||
          content_bytes > BUNDLE_MAX_CONTENT_BYTES)
        return refuse(name, "takes the files past the limit of " +
                                std::to_string(BUNDLE_MAX_CONTENT_BYTES / (1024 * 1024 * 1024)) + " GiB");
    } else if (type != AE_IFDIR) {
      return refuse(name, "is not a file, a folder or a link");
    }
    const std::string relative = join(parts);
    // A second entry of a name: a folder may be named again (tar writes parents anew), anything
    // else would replace what was extracted, possibly after it was checked.
    if (std::optional<std::size_t> known = tree.child(folder, parts.back())) {
      if (tree.type(*known) != AE_IFDIR || type != AE_IFDIR) return refuse(name, "replaces an earlier entry of that name");
      continue;
    }
    tree.add(folder, parts.back(), type);
    archive_entry_set_perm(entry, permission_bits(archive_entry_perm(entry)));
    if (relative == required && type == AE_IFREG) saw_required = true;
    const std::string target_path = (destination / relative).string();
    archive_entry_set_pathname(entry, target_path.c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return Error{"extract " + shown_name(relative) + ": " + archive_text(out.get())};
    if (type == AE_IFREG && archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int rb = archive_read_data_block(in.get(), &block, &size, &offset);
        if (rb == ARCHIVE_EOF) break;
        if (rb != ARCHIVE_OK) return Error{"read the update archive: " + archive_text(in.get())};
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
          return Error{"extract " + shown_name(relative) + ": " + archive_text(out.get())};
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return Error{"extract " + shown_name(relative) + ": " + archive_text(out.get())};
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return Error{"extract the update archive: " + archive_text(out.get())};
  if (!saw_required) return Error{"the update archive is refused: it holds no " + required};
  if (auto root = tree.child(EntryTree::kTop, root_name); !root || tree.type(*root) != AE_IFDIR)
    return refuse(root_name, "is not a folder");
  if (auto inside = check_links_resolve_inside(destination / root_name); !inside.ok()) return inside.error();
  return check_executable(destination / root_name / required_file, required);
}

Result<void> install_bundle_archive(const std::filesystem::path& archive, const std::filesystem::path& bundle,
                                    const std::filesystem::path& required_file) {
  const std::filesystem::path parent = bundle.parent_path();
  const std::string name = bundle.filename().string();
  const std::string owner = std::to_string(::getpid());
  auto staging = make_temp_dir(parent / ("." + name + ".new-" + owner + "-XXXXXX"));
  if (!staging.ok()) return staging.error();
  Result<void> extracted = extract_bundle_archive(archive, staging.value(), name, required_file);
  if (!extracted.ok()) {
    remove_quietly(staging.value());
    return extracted.error();
  }
  // An empty folder reserves the name the old bundle is moved to; rename(2) replaces it.
  auto aside = make_temp_dir(parent / ("." + name + ".old-" + owner + "-XXXXXX"));
  if (!aside.ok()) {
    remove_quietly(staging.value());
    return aside.error();
  }
  if (std::rename(bundle.c_str(), aside.value().c_str()) != 0) {
    const std::string cause = std::strerror(errno);
    remove_quietly(staging.value());
    remove_quietly(aside.value());
    return Error{"move " + bundle.string() + " aside: " + cause};
  }
  const std::filesystem::path fresh = staging.value() / name;
  if (std::rename(fresh.c_str(), bundle.c_str()) != 0) {
    const std::string cause = std::strerror(errno);
    if (std::rename(aside.value().c_str(), bundle.c_str()) != 0) {
      // Both renames failed: say where the running bundle is now rather than losing it.
      return Error{"move the new bundle in: " + cause + "; the old bundle stays at " + aside.value().string()};
    }
    remove_quietly(staging.value());
    return Error{"move the new bundle in: " + cause};
  }
  remove_quietly(aside.value());
  remove_quietly(staging.value());
  return {};
}

}  // namespace platform
