// Walks, checks and removal of folder trees at any depth, under a descriptor limit far below the
// trees' depth: a walk that holds a descriptor per level stops there, and a walk that stops must
// fail, never read as complete. Also the depth limit of release trees.
#include "platform/tree_walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "../common/deep_tree.h"
#include "../common/release_kit.h"
#include "platform/bundle_install.h"
#include "../common/scratch_dir.h"

namespace platform {
namespace {

using korvane_test::make_deep_tree;
using korvane_test::read_text;
using korvane_test::ScratchDir;
using korvane_test::set_descriptor_limit;
using korvane_test::TarEntry;
using korvane_test::write_archive;
using korvane_test::write_file;
using Type = TarEntry::Type;
namespace fs = std::filesystem;

constexpr rlim_t kLowLimit = 32;  // far below every depth below, and above what the test runner holds

// The descriptor limit of this test process, lowered for the scope and raised again (past the
// depth) for the test's own clean-up.
class LowDescriptorLimit {
 public:
  LowDescriptorLimit() { set_descriptor_limit(kLowLimit); }
  ~LowDescriptorLimit() { korvane_test::raise_descriptor_limit(); }
};

using korvane_test::folder_chain;

TEST(TreeWalk, VisitsEveryEntryOfATreeDeeperThanTheDescriptorLimitOnce) {
  korvane_test::raise_descriptor_limit();
  ScratchDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "wide");
  for (int i = 0; i < 300; ++i) {
    fs::create_directory(root / "wide" / std::to_string(i));
    write_file(root / "wide" / std::to_string(i) / "f", "x");
  }
  make_deep_tree(root, 1500);
  fs::create_directory_symlink("d", root / "link");  // never followed: nothing below it is visited
  write_file(root / "file", "x");

  std::map<std::string, mode_t> seen;
  std::size_t deepest = 0;
  Result<void> walked = Error{"not run"};
  {
    LowDescriptorLimit low;
    walked = walk_tree(root, [&](const TreeEntry& e) -> Result<void> {
      std::string key;
      for (const auto& n : e.path) key += "/" + n;
      EXPECT_TRUE(seen.emplace(key, e.type).second) << "visited twice: " << key.substr(0, 80);
      deepest = std::max(deepest, e.path.size());
      return {};
    });
  }
  ASSERT_TRUE(walked.ok()) << walked.error().text;
  EXPECT_EQ(seen.size(), 1u + 300 * 2 + 1500 + 1 + 1 + 1);
  EXPECT_EQ(deepest, 1501u);  // the leaf below the 1,500th folder
  EXPECT_EQ(seen["/link"], static_cast<mode_t>(S_IFLNK));
  EXPECT_EQ(seen["/file"], static_cast<mode_t>(S_IFREG));
  EXPECT_EQ(seen["/wide/299"], static_cast<mode_t>(S_IFDIR));
  EXPECT_EQ(seen["/wide/299/f"], static_cast<mode_t>(S_IFREG));
}

// The walk fails where it could not go on, and the failure is the result: no entry after it is
// visited as if the walk were whole.
TEST(TreeWalk, AWalkThatCannotGoOnFails) {
  const struct {
    const char* label;
    std::function<void(const fs::path& root)> setup;
    std::function<Result<void>(const fs::path& root, const TreeEntry&)> visit;
    const char* error_part;
  } kCases[] = {
      {"a folder that cannot be read",
       [](const fs::path& root) { fs::permissions(root / "a" / "b", fs::perms::none); },
       [](const fs::path&, const TreeEntry&) -> Result<void> { return {}; }, "Permission denied"},
      {"a visit that refuses",
       [](const fs::path&) {},
       [](const fs::path&, const TreeEntry& e) -> Result<void> {
         if (e.path.back() == "c") return Error{"refused c"};
         return {};
       },
       "refused c"},
      {"a folder moved away while it is walked",
       [](const fs::path&) {},
       [](const fs::path& root, const TreeEntry& e) -> Result<void> {
         // Below b now: b's ".." is no longer a, the folder the walk must climb back into.
         if (e.path.size() == 3) fs::rename(root / "a" / "b", root / "moved");
         return {};
       },
       "the folder was moved while it was walked"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    if (std::string(c.label) == "a folder that cannot be read" && ::geteuid() == 0) continue;  // root reads anything
    ScratchDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directories(root / "a" / "b" / "c" / "d");
    write_file(root / "a" / "b" / "c" / "d" / "f", "x");
    write_file(root / "z", "x");
    c.setup(root);
    std::vector<std::string> visited;
    Result<void> walked = walk_tree(root, [&](const TreeEntry& e) {
      visited.push_back(e.path.back());
      return c.visit(root, e);
    });
    if (fs::exists(root / "a" / "b")) fs::permissions(root / "a" / "b", fs::perms::owner_all);
    ASSERT_FALSE(walked.ok());
    EXPECT_NE(walked.error().text.find(c.error_part), std::string::npos) << walked.error().text;
    if (std::string(c.label) != "a folder moved away while it is walked") {  // found only on the way back up
      EXPECT_EQ(std::count(visited.begin(), visited.end(), "f"), 0) << "visited past the failure";
    }
  }
}

TEST(RemoveTree, RemovesAtAnyDepthAndNeverThroughALink) {
  const struct {
    const char* label;
    std::function<fs::path(const fs::path& dir)> setup;  // returns the path to remove
  } kCases[] = {
      {"1,950 levels",
       [](const fs::path& d) {
         fs::create_directory(d / "t");
         make_deep_tree(d / "t", 1950);
         return d / "t";
       }},
      {"wide, with folders closed to their owner",
       [](const fs::path& d) {
         for (int i = 0; i < 200; ++i) fs::create_directories(d / "t" / std::to_string(i) / "x");
         write_file(d / "t" / "7" / "x" / "f", "x");
         fs::permissions(d / "t" / "7", fs::perms::none);
         fs::permissions(d / "t" / "8", fs::perms::owner_read | fs::perms::owner_exec);
         fs::permissions(d / "t", fs::perms::owner_exec);
         return d / "t";
       }},
      {"links inside to the outside",
       [](const fs::path& d) {
         fs::create_directories(d / "t" / "a");
         fs::create_directory_symlink(d / "outside", d / "t" / "a" / "out");
         return d / "t";
       }},
      {"a link itself", [](const fs::path& d) {
         fs::create_directory_symlink(d / "outside", d / "t");
         return d / "t";
       }},
      {"a file", [](const fs::path& d) { write_file(d / "t", "x"); return d / "t"; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    korvane_test::raise_descriptor_limit();
    ScratchDir dir;
    fs::create_directories(dir.path() / "outside" / "inner");
    write_file(dir.path() / "outside" / "inner" / "keep", "keep");
    const fs::path target = c.setup(dir.path());
    std::error_code removed;
    {
      LowDescriptorLimit low;
      removed = remove_tree(target);
    }
    EXPECT_FALSE(removed) << removed.message();
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    EXPECT_EQ(read_text(dir.path() / "outside" / "inner" / "keep"), "keep");
  }
  ScratchDir dir;
  EXPECT_EQ(remove_tree(dir.path() / "missing"), std::make_error_code(std::errc::no_such_file_or_directory));
}

// ---- release trees: the depth limit, and the checks and removal below it ----

const fs::path kExe = "Contents/MacOS/korvane";

fs::path make_running_bundle(const ScratchDir& dir) {
  const auto bundle = dir.path() / "apps" / "Korvane.app";
  fs::create_directories(bundle / "Contents/MacOS");
  write_file(bundle / kExe, "old");
  return bundle;
}

std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// "Korvane.app/" and `levels` - 1 folders "d" below it: the deepest folder is `levels` deep.
std::vector<TarEntry> deep_entries(int levels) {
  auto entries = korvane_test::bundle_entries("new");
  for (int i = 1; i < levels; ++i) entries.push_back({"Korvane.app/" + folder_chain(i), Type::Dir, "", "", 0755});
  return entries;
}

// Archives at the depth limit and past it, with links 250 folders down, installed under a
// descriptor limit of 32: every link is checked at every depth, whatever the limit.
TEST(BundleDepth, ReleaseTreesAreCheckedToTheBottomUpToTheLimit) {
  const std::string p = "Korvane.app/" + folder_chain(249);  // a folder 250 levels deep
  const struct {
    const char* label;
    int levels;
    std::vector<TarEntry> extra;
    const char* error_part;  // nullptr: installed
  } kCases[] = {
      {"at the limit", 256, {}, nullptr},
      {"a file at the limit", 255, {{"Korvane.app/" + folder_chain(254) + "f", Type::File, "x"}}, nullptr},
      {"one level past the limit", 257, {}, "lies more than 256 levels deep"},
      {"a file past the limit", 256, {{"Korvane.app/" + folder_chain(255) + "f", Type::File, "x"}}, "lies more than 256 levels deep"},
      {"two links that stay inside", 252,
       {{p + "d/up", Type::Symlink, "", "../.."}, {p + "in", Type::Symlink, "", "d/up/d/d/f"}, {p + "f", Type::File, "x"}},
       nullptr},
      // Each link stays inside on its own; together they climb out of the bundle.
      {"two links that together lead out", 252,
       {{p + "d/up", Type::Symlink, "", "../.."}, {p + "escape", Type::Symlink, "", "d/up/" + std::string(folder_chain(250, ".."))}},
       "is a link that resolves outside the bundle"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    korvane_test::raise_descriptor_limit();
    ScratchDir dir;
    const auto bundle = make_running_bundle(dir);
    auto entries = deep_entries(c.levels);
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    write_archive(dir.path() / "r.tar.gz", entries);
    Result<void> installed = Error{"not run"};
    {
      LowDescriptorLimit low;
      installed = install_bundle_archive(dir.path() / "r.tar.gz", bundle, kExe);
    }
    EXPECT_EQ(listing(dir.path() / "apps"), std::vector<std::string>{"Korvane.app"});
    if (c.error_part == nullptr) {
      ASSERT_TRUE(installed.ok()) << installed.error().text;
      EXPECT_EQ(read_text(bundle / "Contents/Resources/version.txt"), "new");
    } else {
      ASSERT_FALSE(installed.ok());
      EXPECT_NE(installed.error().text.find(c.error_part), std::string::npos) << installed.error().text;
      EXPECT_EQ(read_text(bundle / kExe), "old");
    }
  }
}

// A bundle deeper than any release may now be (an earlier install, or the user's own) is still
// replaced and removed, and so is an interrupted install's leftover of that depth.
TEST(BundleDepth, BundlesAndLeftoversOfAnyDepthAreRemoved) {
  korvane_test::raise_descriptor_limit();
  ScratchDir dir;
  const auto bundle = make_running_bundle(dir);
  make_deep_tree(bundle / "Contents", 1950);
  const fs::path left = dir.path() / "apps" / ".Korvane.app.old-999999999-abcdef";
  fs::create_directories(left);
  make_deep_tree(left, 1950);
  write_archive(dir.path() / "r.tar.gz", korvane_test::bundle_entries("new"));
  Result<void> installed = Error{"not run"};
  {
    LowDescriptorLimit low;
    remove_install_leftovers(dir.path() / "apps", {".Korvane.app.new-", ".Korvane.app.old-"});
    installed = install_bundle_archive(dir.path() / "r.tar.gz", bundle, kExe);
  }
  ASSERT_TRUE(installed.ok()) << installed.error().text;
  EXPECT_EQ(read_text(bundle / "Contents/Resources/version.txt"), "new");
  EXPECT_EQ(listing(dir.path() / "apps"), std::vector<std::string>{"Korvane.app"});
}

}  // namespace
}  // namespace platform
