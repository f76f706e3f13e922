// The install of a release archive: the input is read as a list of entries (every kind: files,
// folders, symbolic and hard links, FIFOs; names and link targets put together from a small set
// of components, ".." and absolute ones among them; any mode bits), written as a gzip'd tar and
// installed over a running bundle in a scratch folder that also holds a file outside the bundle.
// Oracle: nothing outside the new bundle changed; either the install was refused and the running
// bundle is as it was, or the new bundle has a regular, executable executable, no link that
// resolves outside it, and no set-id or sticky mode bit.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "../shell/tests/common/release_kit.h"
#include "check.h"
#include "platform/bundle_install.h"

namespace {

namespace fs = std::filesystem;
using korvane_test::TarEntry;

// Reads the input a byte at a time; past its end every byte is 0.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

const char* const kComponents[] = {"Korvane.app", "Contents", "MacOS", "korvane", "Resources", "a", "b",
                                   "..",          ".",        "",      "outside"};
constexpr std::size_t kComponentCount = sizeof kComponents / sizeof kComponents[0];

// One to four components; the first byte's high bit makes the name absolute.
std::string path_from(Bytes& in, bool rooted) {
  const std::uint8_t head = in.next();
  std::string name = (head & 0x80) != 0 ? "/" : "";
  const int count = 1 + (head & 3);
  for (int i = 0; i < count; ++i) {
    if (i > 0) name += '/';
    // A name mostly starts at the bundle's folder, so that entries get past the first check.
    name += rooted && i == 0 && (head & 0x40) == 0 ? "Korvane.app" : kComponents[in.next() % kComponentCount];
  }
  if ((head & 0x20) != 0) name += '/';
  return name;
}

std::vector<TarEntry> entries_from(Bytes& in) {
  // Mostly a whole bundle first, so that the later entries have something to replace or escape.
  std::vector<TarEntry> entries;
  if ((in.next() & 3) != 0) entries = korvane_test::bundle_entries("new");
  while (!in.empty() && entries.size() < 24) {
    TarEntry e;
    const std::uint8_t kind = in.next();
    e.type = static_cast<TarEntry::Type>(kind % 6);
    e.name = path_from(in, true);
    e.mode = (in.next() << 4 | in.next()) & 07777;
    if (e.type == TarEntry::Type::Symlink || e.type == TarEntry::Type::Hardlink) e.target = path_from(in, false);
    if (e.type == TarEntry::Type::File) e.content = std::string(in.next() % 8, 'x');
    if (e.type == TarEntry::Type::CharDevice) e.type = TarEntry::Type::Fifo;  // no device nodes as root
    entries.push_back(std::move(e));
  }
  return entries;
}

// Every path below `root` (links not followed) with its type, mode and, for files, content;
// `skip` is left out.
std::map<std::string, std::string> snapshot(const fs::path& root, const fs::path& skip) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) what += ":" + korvane_test::read_text(it->path());
    if (S_ISLNK(st.st_mode)) what += "->" + fs::read_symlink(it->path(), ec).string();
    out[it->path().lexically_relative(root).string()] = what;
  }
  return out;
}

void check_installed_bundle(const fs::path& bundle, const std::string& shown) {
  const fs::path exe = bundle / "Contents/MacOS/korvane";
  struct stat st{};
  FUZZ_CHECK(::lstat(exe.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0, shown);
  const fs::path base = fs::canonical(bundle);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(base, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    FUZZ_CHECK(!ec, shown);
    struct stat entry{};
    FUZZ_CHECK(::lstat(it->path().c_str(), &entry) == 0, shown);
    FUZZ_CHECK((entry.st_mode & 07000) == 0 || S_ISLNK(entry.st_mode), shown + " mode of " + it->path().string());
    if (!S_ISLNK(entry.st_mode)) continue;
    std::error_code resolve_ec;
    const fs::path resolved = fs::weakly_canonical(it->path().parent_path() / fs::read_symlink(it->path()), resolve_ec);
    FUZZ_CHECK(!resolve_ec, shown + " link " + it->path().string());
    const fs::path inside = resolved.lexically_relative(base);
    FUZZ_CHECK(!inside.empty() && *inside.begin() != "..", shown + " link " + it->path().string());
  }
}

std::string describe(const std::vector<TarEntry>& entries) {
  std::string shown;
  for (const TarEntry& e : entries)
    shown += std::to_string(static_cast<int>(e.type)) + " " + e.name + (e.target.empty() ? "" : " -> " + e.target) +
             " " + std::to_string(e.mode) + "; ";
  return shown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  const std::vector<TarEntry> entries = entries_from(in);
  const std::string shown = describe(entries);

  std::string tmpl = (fs::temp_directory_path() / "korvane-fuzz-archive-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 0;
  const fs::path root = tmpl;
  const fs::path apps = root / "apps";
  const fs::path bundle = apps / "Korvane.app";
  fs::create_directories(bundle / "Contents/MacOS");
  {
    std::ofstream(bundle / "Contents/MacOS/korvane") << "old";
    std::ofstream(root / "outside") << "keep";
  }
  fs::permissions(bundle / "Contents/MacOS/korvane", fs::perms::owner_all);
  korvane_test::write_archive(root / "release.tar.gz", entries);
  const auto before = snapshot(root, apps);

  platform::Result<void> installed =
      platform::install_bundle_archive(root / "release.tar.gz", bundle, "Contents/MacOS/korvane");

  FUZZ_CHECK(snapshot(root, apps) == before, shown);
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(apps)) beside.push_back(e.path().filename().string());
  FUZZ_CHECK(beside == std::vector<std::string>{"Korvane.app"}, shown);
  if (installed.ok()) {
    check_installed_bundle(bundle, shown);
  } else {
    FUZZ_CHECK(korvane_test::read_text(bundle / "Contents/MacOS/korvane") == "old", shown + installed.error().text);
  }
  std::error_code ec;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root, ec);
  return 0;
}
