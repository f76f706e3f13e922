// Deep release trees end to end on the headless shell, run under a descriptor limit far below
// their depth: signed releases whose links lie hundreds of folders down, a release deeper than
// the limit, and bundles and leftovers of an earlier install nearly 2,000 folders deep. A check
// that stops halfway must refuse, and what the shell removes it removes at any depth.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "../common/deep_tree.h"
#include "update_run.h"

namespace korvane_e2e {
namespace {

constexpr rlim_t kShellDescriptors = 64;

using korvane_test::folder_chain;

// A release whose archive holds a whole bundle, folders "d" down to `levels` deep, and `extra`.
std::vector<TarEntry> deep_release(int levels, const std::vector<TarEntry>& extra) {
  auto entries = UpdateRun::release_entries("1.2.0");
  for (int i = 1; i < levels; ++i) entries.push_back({"Korvane.app/" + folder_chain(i), TarEntry::Type::Dir, "", "", 0755});
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

void low_descriptor_limit() {
  rlimit limit{kShellDescriptors, kShellDescriptors};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
}

struct DeepReleaseRow {
  const char* label;
  int levels;
  std::vector<TarEntry> extra;
  std::string refusal;  // empty: the release is installed
  std::string link;     // installed: a link of `extra` that must be in the new bundle
};

// 1,000 folders side by side, each with a file and a link to its neighbour's file.
std::vector<TarEntry> wide_entries() {
  std::vector<TarEntry> entries;
  for (int i = 0; i < 1000; ++i) {
    const std::string folder = "Korvane.app/w/" + std::to_string(i) + "/";
    entries.push_back({folder, TarEntry::Type::Dir, "", "", 0755});
    entries.push_back({folder + "f", TarEntry::Type::File, "x"});
    entries.push_back({folder + "next", TarEntry::Type::Symlink, "", "../" + std::to_string((i + 1) % 1000) + "/f"});
  }
  return entries;
}

const std::vector<DeepReleaseRow>& deep_release_rows() {
  const std::string p = "Korvane.app/" + folder_chain(249);  // a folder 250 levels deep
  static const std::vector<DeepReleaseRow> rows = {
      {"two links 250 folders down that together lead out", 252,
       {{p + "d/up", TarEntry::Type::Symlink, "", "../.."},
        {p + "escape", TarEntry::Type::Symlink, "", "d/up/" + folder_chain(250, "..")}},
       "\" is a link that resolves outside the bundle"},
      {"a tree one level deeper than the limit", 257, {}, "\" lies more than 256 levels deep"},
      {"a tree of 1,100 folders", 1100, {}, "\" lies more than 256 levels deep"},
      {"a tree at the limit with links that stay inside", 256,
       {{p + "d/up", TarEntry::Type::Symlink, "", "../.."}, {p + "in", TarEntry::Type::Symlink, "", "d/up/d/d"}},
       "", folder_chain(249) + "in"},
      {"a tree 1,000 folders wide with a link in each", 2, wide_entries(), "", "w/999/next"},
  };
  return rows;
}

class DeepRelease : public ::testing::TestWithParam<std::size_t> {};

TEST_P(DeepRelease, IsCheckedToTheBottomUnderALowDescriptorLimit) {
  const DeepReleaseRow& row = deep_release_rows()[GetParam()];
  SCOPED_TRACE(row.label);
  korvane_test::raise_descriptor_limit();  // the test's own clean-up of what was installed
  UpdateRun run;
  run.publish_entries(deep_release(row.levels, row.extra));
  run.dialog_answers({"ok", "ok"});
  run.before_exec(low_descriptor_limit);
  run.start();
  if (row.refusal.empty()) {
    ASSERT_EQ(run.wait_exit(), 0) << run.stderr_text();
    ASSERT_TRUE(poll_until([&] { return run.restarted(); }));
    EXPECT_TRUE(run.has_log("[korvane] güncelleme: kuruldu, yeniden başlatılıyor"));
    EXPECT_TRUE(fs::is_symlink(run.bundle() / row.link)) << row.link;
    for (const auto& e : fs::directory_iterator(run.dir()))
      EXPECT_NE(e.path().filename().string().rfind(".Korvane.app", 0), 0u) << e.path();
    return;
  }
  ASSERT_TRUE(run.wait_op("navigate")) << run.stderr_text();
  EXPECT_TRUE(run.has_log("[korvane] güncelleme: kurulum başarısız: the update archive is refused: entry \""))
      << read_text(run.log_path());
  EXPECT_TRUE(run.has_log(row.refusal)) << read_text(run.log_path());
  EXPECT_TRUE(run.no_log("kuruldu, yeniden başlatılıyor"));
  ASSERT_TRUE(poll_until([&] { return run.dialogs().size() == 2; }));
  EXPECT_NE(run.dialogs()[1].value("text", "").find(row.refusal), std::string::npos) << run.dialogs()[1].dump();
  ASSERT_TRUE(run.wait_sleep(k24h));
  EXPECT_EQ(run.close_main_and_wait_exit(), 0);
  EXPECT_TRUE(run.bundle_intact());
  EXPECT_FALSE(fs::exists(run.dir() / "escaped"));
}

INSTANTIATE_TEST_SUITE_P(Rows, DeepRelease, ::testing::Range<std::size_t>(0, deep_release_rows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return row_test_name(deep_release_rows()[info.param].label);
                         });

// A running bundle holding a tree 1,950 folders deep (the depth an earlier install could reach)
// is replaced, and the old one removed: nothing of it stays beside the new bundle.
TEST(DeepBundle, ARunningBundleOfAnyDepthIsReplacedAndRemoved) {
  korvane_test::raise_descriptor_limit();
  UpdateRun run;
  korvane_test::make_deep_tree(run.bundle() / "Contents" / "Resources", 1950);
  run.publish_release("1.2.0");
  run.dialog_answers({"ok"});
  run.before_exec(low_descriptor_limit);
  run.start();
  ASSERT_EQ(run.wait_exit(), 0) << run.stderr_text();
  ASSERT_TRUE(poll_until([&] { return run.restarted(); }));
  EXPECT_EQ(read_text(run.bundle() / "Contents/Resources/version.txt"), "1.2.0");
  EXPECT_FALSE(fs::exists(run.bundle() / "Contents/Resources/d"));
  for (const auto& e : fs::directory_iterator(run.dir()))
    EXPECT_NE(e.path().filename().string().rfind(".Korvane.app", 0), 0u) << e.path();
}

// What an ended install left beside the bundle, 1,950 folders deep, is removed at the next start.
TEST(DeepBundle, ADeepLeftoverIsRemovedAtStart) {
  korvane_test::raise_descriptor_limit();
  ShellRun run;
  const fs::path left = run.dir() / ".Korvane.app.old-999999999-bbbbbb";
  fs::create_directories(left);
  korvane_test::make_deep_tree(left, 1950);
  run.before_exec(low_descriptor_limit);
  run.start();
  ASSERT_TRUE(run.wait_op("window"));
  EXPECT_TRUE(poll_until([&] { return !fs::exists(left); }));
  EXPECT_EQ(run.close_main_and_wait_exit(), 0);
}

}  // namespace
}  // namespace korvane_e2e
