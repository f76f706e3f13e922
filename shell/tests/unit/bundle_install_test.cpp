// Extraction of update archives and the swap of the bundle, with archives written at test time.
#include "platform/bundle_install.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "../common/release_kit.h"
#include "../common/scratch_dir.h"

namespace platform {
namespace {

using korvane_test::bundle_entries;
using korvane_test::read_text;
using korvane_test::ScratchDir;
using korvane_test::TarEntry;
using korvane_test::write_archive;
using korvane_test::write_file;
using Type = TarEntry::Type;

// Relative to the bundle root; every install call below passes this as the executable that must
// exist in the new bundle.
const std::filesystem::path kExe = "Contents/MacOS/korvane";

// A running bundle: <dir>/apps/Korvane.app with an executable printing "old".
std::filesystem::path make_running_bundle(const ScratchDir& dir) {
  // The bundle sits alone in <dir>/apps, so listing that folder shows any temporary folder an
  // install leaves beside it.
  const auto bundle = dir.path() / "apps" / "Korvane.app";
  std::filesystem::create_directories(bundle / "Contents/MacOS");
  write_file(bundle / kExe, "old");
  return bundle;
}

// Sorted so the result compares equal to a fixed expected vector whatever order the directory
// iterator yields.
std::vector<std::string> listing(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(BundleInstall, BundleIsThreeLevelsAboveTheExecutable) {
  // Three parent steps are taken: korvane, then MacOS, then Contents, leaving the .app folder
  // itself.
  EXPECT_EQ(bundle_of_executable("/opt/x/Korvane.app/Contents/MacOS/korvane"), "/opt/x/Korvane.app");
}

TEST(BundleInstall, SwapsInTheNewBundleAndLeavesNothingBeside) {
  ScratchDir dir;
  const auto bundle = make_running_bundle(dir);
  auto entries = bundle_entries("new");
  // A relative link that stays inside the bundle (Frameworks/Current resolves to
  // Contents/Resources) is allowed and must come out as a link with the same target text.
  entries.push_back({"Korvane.app/Contents/Frameworks/", Type::Dir, "", "", 0755});
  entries.push_back({"Korvane.app/Contents/Frameworks/Current", Type::Symlink, "", "../Resources", 0777});
  write_archive(dir.path() / "r.tar.gz", entries);

  auto installed = install_bundle_archive(dir.path() / "r.tar.gz", bundle, kExe);
  ASSERT_TRUE(installed.ok()) << installed.error().text;
  EXPECT_EQ(read_text(bundle / "Contents/Resources/version.txt"), "new");
  // The executable must keep its owner execute bit after extraction, or the swapped-in bundle
  // could not be launched.
  EXPECT_EQ(std::filesystem::status(bundle / kExe).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::owner_exec);
  EXPECT_EQ(std::filesystem::read_symlink(bundle / "Contents/Frameworks/Current"), "../Resources");
  // Only the bundle name remains, so the staged new folder and the moved-aside old one are both
  // gone after success.
  EXPECT_EQ(listing(dir.path() / "apps"), std::vector<std::string>{"Korvane.app"});
}

// Every refused archive leaves the running bundle as it was and nothing beside it; nothing is
// written outside the extraction folder.
TEST(BundleInstall, RefusedArchivesLeaveTheBundleIntact) {
  const struct {
    const char* label;
    // Appended after the well-formed entries, so each archive is valid up to the offending entry.
    std::vector<TarEntry> extra;  // appended to a well-formed bundle
    // False writes the tar stream uncompressed, for the "not gzip" case.
    bool gzip;
    // A substring that must appear in the error text, so each case is refused for its own reason
    // and not for some earlier one.
    const char* error_part;
  } kCases[] = {
      {"dot-dot", {{"Korvane.app/../escaped", Type::File, "x"}}, true, "climbs out"},
      {"dot-dot inside", {{"Korvane.app/Contents/../../escaped", Type::File, "x"}}, true, "climbs out"},
      {"absolute", {{"/tmp/korvane-escaped-abs", Type::File, "x"}}, true, "absolute name"},
      {"outside the root", {{"Other.app/x", Type::File, "x"}}, true, "outside Korvane.app/"},
      {"link out", {{"Korvane.app/out", Type::Symlink, "", "../../escaped"}}, true, "link that leaves"},
      {"absolute link", {{"Korvane.app/out", Type::Symlink, "", "/etc"}}, true, "link that leaves"},
      {"through a link",
       {{"Korvane.app/in", Type::Symlink, "", "Contents"}, {"Korvane.app/in/x", Type::File, "x"}},
       true,
       "through a symbolic link"},
      {"hard link", {{"Korvane.app/h", Type::Hardlink, "", "Korvane.app/Contents/MacOS/korvane"}}, true, "hard link"},
      {"device", {{"Korvane.app/null", Type::CharDevice}}, true, "not a file"},
      {"fifo", {{"Korvane.app/fifo", Type::Fifo}}, true, "not a file"},
      {"not gzip", {}, false, "not gzip"},
      {"a chain of links out",
       {{"Korvane.app/d0/", Type::Dir},
        {"Korvane.app/d0/d1/", Type::Dir},
        {"Korvane.app/d0/d1/up", Type::Symlink, "", "../.."},
        {"Korvane.app/Contents/Resources/escape", Type::Symlink, "", "../../d0/d1/up/../../../escaped"}},
       true,
       "resolves outside the bundle"},
      {"a loop of links",
       {{"Korvane.app/a", Type::Symlink, "", "b"}, {"Korvane.app/b", Type::Symlink, "", "a"}},
       true,
       "cannot be resolved"},
      {"the executable replaced by a folder",
       {{"Korvane.app/Contents/MacOS/korvane/", Type::Dir}},
       true,
       "replaces an earlier entry"},
      {"a file named twice", {{"Korvane.app/Contents/Resources/version.txt", Type::File, "2"}}, true,
       "replaces an earlier entry"},
      {"a file over a made folder", {{"Korvane.app/Contents", Type::File, "x"}}, true, "replaces an earlier entry"},
      {"below a file",
       {{"Korvane.app/f", Type::File, "x"}, {"Korvane.app/f/g", Type::File, "x"}},
       true,
       "below an entry that is no folder"},
      {"a name longer than the system takes",
       {{"Korvane.app/" + std::string(4086, 'n'), Type::File, "x"}},
       true,
       "has a name longer than 4096 bytes"},
  };
  // Each case gets a fresh scratch folder and a fresh running bundle, so one refusal cannot hide
  // behind another's leftovers.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    const auto bundle = make_running_bundle(dir);
    auto entries = bundle_entries("new");
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    // In the link-chain case, "up" resolves to Korvane.app itself. "escape" then stays inside the
    // bundle when read by name alone (…/d0/d1/up/../../.. folds back to Korvane.app). Followed
    // through "up", its three ".." steps go from Korvane.app to apps, then the scratch folder,
    // then above it, so only real resolution catches it.
    write_archive(dir.path() / "r.tar.gz", entries, c.gzip);
    auto installed = install_bundle_archive(dir.path() / "r.tar.gz", bundle, kExe);
    ASSERT_FALSE(installed.ok());
    // For the long-name case, "Korvane.app/" is 12 bytes plus 4086 'n' bytes, 4098 in all, just
    // over the 4096-byte limit named in the error.
    EXPECT_NE(installed.error().text.find(c.error_part), std::string::npos) << installed.error().text;
    EXPECT_EQ(read_text(bundle / kExe), "old");
    EXPECT_EQ(listing(dir.path() / "apps"), std::vector<std::string>{"Korvane.app"});
    // Both likely landing places of an escaping entry are checked, beside the bundle and at the
    // scratch root.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "apps/escaped"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "escaped"));
  }
  // Checked once after the loop because the absolute-name case aimed at a fixed path outside every
  // scratch folder.
  EXPECT_FALSE(std::filesystem::exists("/tmp/korvane-escaped-abs"));
}

// The executable must be one this user can run: a regular file with an execute bit, not a link.
TEST(BundleInstall, TheNewExecutableIsARegularExecutableFile) {
  const struct {
    const char* label;
    TarEntry executable;
  } kCases[] = {
      {"not executable", {"Korvane.app/Contents/MacOS/korvane", Type::File, "x", "", 0644}},
      {"a link to a script", {"Korvane.app/Contents/MacOS/korvane", Type::Symlink, "", "../Resources/version.txt"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    const auto bundle = make_running_bundle(dir);
    auto entries = bundle_entries("new");
    // Index 3 of bundle_entries is the executable entry, the same slot the no-exe archive below
    // erases and the mode test below edits.
    entries[3] = c.executable;
    write_archive(dir.path() / "r.tar.gz", entries);
    auto installed = install_bundle_archive(dir.path() / "r.tar.gz", bundle, kExe);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(read_text(bundle / kExe), "old");
    EXPECT_EQ(listing(dir.path() / "apps"), std::vector<std::string>{"Korvane.app"});
  }
}

// Archived modes are applied as this process would create the files: no set-id or sticky bit,
// nothing the umask takes away.
TEST(BundleInstall, ModesLoseSpecialBitsAndFollowTheUmask) {
  ScratchDir dir;
  const auto bundle = make_running_bundle(dir);
  auto entries = bundle_entries("new");
  // With umask 022: 06777 loses set-uid and set-gid to 0777, then the umask leaves 0755. The 01777
  // folder loses its sticky bit to 0777, giving 0755. The 04666 file loses set-uid to 0666, giving
  // 0644.
  entries[3].mode = 06777;
  entries.push_back({"Korvane.app/Contents/Shared/", Type::Dir, "", "", 01777});
  entries.push_back({"Korvane.app/Contents/Shared/f", Type::File, "x", "", 04666});
  write_archive(dir.path() / "r.tar.gz", entries);
  // The umask is fixed for the install only and restored before any assertion can return early.
  const mode_t old_mask = ::umask(022);
  auto installed = install_bundle_archive(dir.path() / "r.tar.gz", bundle, kExe);
  ::umask(old_mask);
  ASSERT_TRUE(installed.ok()) << installed.error().text;
  auto mode = [](const std::filesystem::path& p) {
    // lstat, so a link would report its own mode rather than its target's.
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(bundle / kExe), 0755u);
  EXPECT_EQ(mode(bundle / "Contents/Shared"), 0755u);
  EXPECT_EQ(mode(bundle / "Contents/Shared/f"), 0644u);
}

// What an install of an ended process left is removed; a live process's work is not.
TEST(BundleInstall, LeftoversOfEndedInstallsOnly) {
  ScratchDir dir;
  const std::string self = std::to_string(::getpid());
  // Only names of the form prefix, pid, dash, rest are candidates. The 999999999 pid is assumed
  // not to be running, and the entry carrying this process's own pid is also expected to be
  // removed. "x1" and an empty pid do not parse as a pid, and plain Korvane.app matches no prefix.
  for (const std::string& name : std::vector<std::string>{".Korvane.app.new-999999999-abc", ".Korvane.app.old-" + self + "-x",
                                 ".Korvane.app.new-1-abc", ".Korvane.app.new-x1-abc", ".Korvane.app.new--abc",
                                 "Korvane.app", "korvane-update-999999999-q"})
    std::filesystem::create_directories(dir.path() / name / "inner");
  // The prefixes are passed in; names matching none of them are never touched.
  remove_install_leftovers(dir.path(), {".Korvane.app.new-", ".Korvane.app.old-", "korvane-update-"});
  // pid 1 is alive; the malformed names are not the install's.
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{".Korvane.app.new--abc", ".Korvane.app.new-1-abc",
                                                          ".Korvane.app.new-x1-abc", "Korvane.app"}));
}

TEST(BundleInstall, RefusesTruncatedEmptyAndIncompleteArchives) {
  ScratchDir dir;
  const auto bundle = make_running_bundle(dir);
  std::vector<TarEntry> big = bundle_entries("new");
  // A 300000-byte blob gives the compressed file enough length that cutting it in half ends the
  // gzip stream mid-way.
  big.push_back({"Korvane.app/blob", Type::File, std::string(300000, 'z')});
  write_archive(dir.path() / "full.tar.gz", big);
  const std::string full = read_text(dir.path() / "full.tar.gz");
  write_file(dir.path() / "truncated.tar.gz", full.substr(0, full.size() / 2));
  write_file(dir.path() / "garbage.tar.gz", "this is no archive");
  write_file(dir.path() / "empty.tar.gz", "");
  auto no_exe = bundle_entries("new");
  // Drops the executable entry, so an otherwise well-formed archive lacks the one file the install
  // requires.
  no_exe.erase(no_exe.begin() + 3);
  write_archive(dir.path() / "no-exe.tar.gz", no_exe);
  for (const char* name : {"truncated.tar.gz", "garbage.tar.gz", "empty.tar.gz", "no-exe.tar.gz"}) {
    auto installed = install_bundle_archive(dir.path() / name, bundle, kExe);
    EXPECT_FALSE(installed.ok()) << name;
    EXPECT_EQ(read_text(bundle / kExe), "old") << name;
    EXPECT_EQ(listing(dir.path() / "apps"), std::vector<std::string>{"Korvane.app"}) << name;
  }
}

TEST(BundleInstall, AFolderThatCannotBeWrittenFailsBeforeTheSwap) {
  // Root ignores the missing write bit, so the refusal this test needs would not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  ScratchDir dir;
  const auto bundle = make_running_bundle(dir);
  write_archive(dir.path() / "r.tar.gz", bundle_entries("new"));
  // Read and search only on apps: the running bundle can be read, but no staging or moved-aside
  // folder can be created beside it.
  std::filesystem::permissions(dir.path() / "apps", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto installed = install_bundle_archive(dir.path() / "r.tar.gz", bundle, kExe);
  // Write access is restored before any check, so the scratch folder is writable again whatever
  // the result.
  std::filesystem::permissions(dir.path() / "apps", std::filesystem::perms::owner_all);
  EXPECT_FALSE(installed.ok());
  EXPECT_EQ(read_text(bundle / kExe), "old");
}

}  // namespace
}  // namespace platform
