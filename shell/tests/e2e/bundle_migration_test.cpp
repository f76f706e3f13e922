// The earlier identity, end to end with the headless shell: a bundle still named Dravo.app is
// renamed to Korvane.app and the shell relaunched from there (the first process ends with code 0
// before any window or server), the cases that leave the bundle alone, and the removal of the
// earlier bundle identifier's folders under $HOME/Library.

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace korvane_e2e {
namespace {

const std::string kEarlierId = "app.dravo.desktop";
const std::string kCurrentId = "app.korvane.desktop";

std::vector<std::string> lines_containing(const std::vector<std::string>& lines, const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

// The shell has built its window and the server has announced itself: setup went all the way.
bool wait_navigated(const ShellRun& run) {
  return run.wait_journal([](const Json& r) {
    return r.value("op", "") == "navigate" && r.value("url", "").rfind("http://127.0.0.1:", 0) == 0;
  }).has_value();
}

TEST(BundleMigration, DravoAppIsRenamedAndRelaunchedFromKorvaneAppAndTheFirstProcessEndsWithZero) {
  // The relaunched shell is detached from the first one; as subreaper this test inherits it when
  // the first one ends, and can wait for its exit code like any child.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ShellRun run;
  run.move_bundle("Dravo.app");
  fs::create_directories(run.dir() / "Other.app" / "Contents" / "MacOS");  // a neighbour, untouched
  run.start();

  ASSERT_EQ(run.wait_exit(), 0) << run.stderr_text();
  const fs::path old_bundle = run.dir() / "Dravo.app";
  const fs::path new_bundle = run.dir() / "Korvane.app";
  EXPECT_FALSE(fs::exists(old_bundle));
  EXPECT_TRUE(fs::is_regular_file(new_bundle / "Contents" / "MacOS" / "korvane"));
  EXPECT_TRUE(fs::is_regular_file(new_bundle / "Contents" / "MacOS" / "korvane-server"));
  EXPECT_TRUE(fs::is_directory(new_bundle / "Contents" / "Resources" / "resources"));
  EXPECT_TRUE(fs::is_directory(run.dir() / "Other.app" / "Contents" / "MacOS"));

  // The second instance: its own start record, then the whole start-up from the new path.
  std::optional<Json> second;
  ASSERT_TRUE(poll_until([&] {
    auto starts = run.journal_ops("start");
    if (starts.size() < 2) return false;
    second = starts[1];
    return true;
  })) << run.stderr_text();
  const pid_t second_pid = (*second)["pid"].get<pid_t>();
  ASSERT_TRUE(wait_navigated(run)) << run.stderr_text();
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(second_pid) + "/exe", ec), new_bundle / "Contents" / "MacOS" / "korvane");

  // The first process journaled its start and nothing else: no window, no server.
  auto records = run.journal();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].value("op", ""), "start");
  EXPECT_EQ(records[0]["pid"].get<pid_t>(), run.pid());
  EXPECT_EQ(records[1].value("op", ""), "start");
  EXPECT_EQ(records[1]["pid"].get<pid_t>(), second_pid);
  int server_starts = 0;
  for (const auto& r : run.server_records()) {
    if (r.value("event", "") != "start") continue;
    ++server_starts;
    EXPECT_EQ(r["ppid"].get<pid_t>(), second_pid);
  }
  EXPECT_EQ(server_starts, 1);

  // The announcement is the first run's last line; the second run's start line follows it.
  auto log = messages(run);
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(log[0], kStartLine);
  EXPECT_EQ(log[1], "[korvane] log dosyası: " + run.log_path().string());
  EXPECT_EQ(log[2], "[korvane] paket adı: " + old_bundle.string() + " → " + new_bundle.string() +
                        "; yeni yoldan yeniden açılıyor");
  EXPECT_EQ(log[3], kStartLine);
  EXPECT_EQ(log[4], "[korvane] log dosyası: " + run.log_path().string());
  EXPECT_EQ(lines_containing(log, "paket adı").size(), 1u);

  // The relaunched shell is an ordinary one: closing its window ends it with code 0.
  run.close_window("main");
  int status = -1;
  ASSERT_TRUE(poll_until([&] { return ::waitpid(second_pid, &status, WNOHANG) == second_pid; }));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Runs one shell from `bundle` (relative to its folder) after `arrange`, which must not stop the
// start-up: the window reaches the server, the bundle stays where it was, and the log holds
// exactly the `expected` "paket adı" lines. The window is then closed: exit code 0.
void expect_runs_on_unrenamed(ShellRun& run, const fs::path& bundle, const std::vector<std::string>& expected) {
  run.start();
  ASSERT_TRUE(wait_navigated(run)) << run.stderr_text();
  EXPECT_TRUE(fs::is_regular_file(run.dir() / bundle / "Contents" / "MacOS" / "korvane"));
  EXPECT_EQ(run.journal_ops("start").size(), 1u);
  EXPECT_EQ(lines_containing(messages(run), "paket adı"), expected);
  EXPECT_EQ(run.close_main_and_wait_exit(), 0) << run.stderr_text();
}

TEST(BundleMigration, ABundleThatCannotBeRenamedRunsOnFromDravoApp) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> arrange;
    std::string outcome;  // the end of the one line: "zaten var, ..." or "yapılamadı: ..."
  };
  const Case cases[] = {
      {"Korvane.app present as a folder", [](const fs::path& d) { fs::create_directories(d / "Korvane.app" / "Contents"); },
       "zaten var"},
      {"Korvane.app present as a plain file", [](const fs::path& d) { std::ofstream(d / "Korvane.app") << "x"; },
       "zaten var"},
      {"Korvane.app a link to a folder",
       [](const fs::path& d) {
         fs::create_directories(d / "elsewhere");
         fs::create_directory_symlink(d / "elsewhere", d / "Korvane.app");
       },
       "zaten var"},
      // A dangling link has no metadata to read: the rename is tried, and refused.
      {"Korvane.app a dangling link", [](const fs::path& d) { fs::create_symlink(d / "nowhere", d / "Korvane.app"); },
       "yapılamadı: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellRun run;
    run.move_bundle("Dravo.app");
    c.arrange(run.dir());
    const std::string old_bundle = (run.dir() / "Dravo.app").string();
    const std::string new_bundle = (run.dir() / "Korvane.app").string();
    const std::string line = c.outcome == "zaten var"
                                 ? "[korvane] paket adı: " + new_bundle + " zaten var, " + old_bundle + " yeniden adlandırılmadı"
                                 : "[korvane] paket adı: " + old_bundle + " → " + new_bundle + " " + c.outcome;
    expect_runs_on_unrenamed(run, "Dravo.app", {line});
  }
}

TEST(BundleMigration, OnlyAnExecutableInDravoAppContentsMacOSIsMigratedAndOthersLogNothing) {
  const char* const bundles[] = {
      "dravo.app", "Dravo.App", "DRAVO.APP", "Dravo.app.old", " Dravo.app",
      "Dravo.app/Korvane.app",               // Dravo.app holds the bundle, it is not the bundle
      "AppTranslocation/1234/d/Dravo.app",  // a translocated copy is never renamed
  };
  for (const char* bundle : bundles) {
    SCOPED_TRACE(bundle);
    ShellRun run;
    run.move_bundle(bundle);
    expect_runs_on_unrenamed(run, bundle, {});
  }
}

// Drops, for the shell about to be executed, the capabilities that let root write into a folder
// it may not write to (the bounding set decides what root holds after exec). A read-only folder
// then means for root what it means for anyone. Exit 77: the drop is not permitted here.
void drop_folder_override() {
  if (::geteuid() != 0) return;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) ::_exit(77);
}

bool can_drop_folder_override() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    drop_folder_override();
    ::_exit(0);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(BundleMigration, AReadOnlyParentFolderLeavesTheBundleUnrenamed) {
  if (!can_drop_folder_override()) GTEST_SKIP() << "root here cannot give up its folder override";
  ShellRun run;
  run.move_bundle("ro/Dravo.app");
  const fs::path parent = run.dir() / "ro";
  ASSERT_EQ(::chmod(parent.c_str(), 0555), 0);
  struct Writable {  // so that the run's folder can be removed afterwards, also by a non-root user
    fs::path path;
    ~Writable() { ::chmod(path.c_str(), 0755); }
  } writable{parent};
  run.before_exec(&drop_folder_override);
  expect_runs_on_unrenamed(run, "ro/Dravo.app",
                           {"[korvane] paket adı: " + (parent / "Dravo.app").string() + " → " +
                            (parent / "Korvane.app").string() + " yapılamadı: Permission denied"});
}

TEST(OldIdentityCleanup, RemovesTheEarlierIdentifiersFoldersAndLeavesEverythingElse) {
  ShellRun run;
  const fs::path library = run.home() / "Library";
  const fs::path webkit = library / "WebKit" / kEarlierId;
  const fs::path caches = library / "Caches" / kEarlierId;
  const fs::path storages = library / "HTTPStorages" / kEarlierId;
  const fs::path saved = library / "Saved Application State" / (kEarlierId + ".savedState");
  fs::create_directories(webkit / "WebsiteData" / "LocalStorage");
  std::ofstream(webkit / "WebsiteData" / "LocalStorage" / "db.sqlite3") << "data";
  // A link to a folder outside: removed as a link, the folder and its file survive.
  const fs::path outside = run.dir() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "keep";
  fs::create_directories(caches.parent_path());
  fs::create_directory_symlink(outside, caches);
  // A plain file where a folder would be: not a folder, left alone without a line.
  fs::create_directories(storages.parent_path());
  std::ofstream(storages) << "cookies";
  fs::create_directories(saved);
  std::ofstream(saved / "windows.plist") << "plist";
  // Neighbours that only look alike: the current identity and the identifier without .savedState.
  fs::create_directories(library / "Caches" / kCurrentId);
  std::ofstream(library / "Caches" / kCurrentId / "own.txt") << "own";
  fs::create_directories(library / "Saved Application State" / kEarlierId);
  fs::create_directories(library / "WebKit" / (kEarlierId + ".savedState"));

  run.start();
  const std::vector<std::string> expected = {
      "eski kimliğin önbelleği silindi: " + webkit.string(),
      "eski kimliğin önbelleği silindi: " + caches.string(),
      "eski kimliğin önbelleği silindi: " + saved.string(),
  };
  ASSERT_TRUE(poll_until([&] { return lines_containing(messages(run), "eski kimliğin").size() >= 3; }))
      << run.stderr_text();
  ASSERT_TRUE(wait_navigated(run));
  ASSERT_EQ(run.close_main_and_wait_exit(), 0) << run.stderr_text();

  EXPECT_EQ(lines_containing(messages(run), "eski kimliğin"), expected);
  EXPECT_FALSE(fs::exists(fs::symlink_status(webkit)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(caches)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(saved)));
  EXPECT_EQ(read_text(outside / "keep.txt"), "keep");
  EXPECT_EQ(read_text(storages), "cookies");
  EXPECT_EQ(read_text(library / "Caches" / kCurrentId / "own.txt"), "own");
  EXPECT_TRUE(fs::is_directory(library / "Saved Application State" / kEarlierId));
  EXPECT_TRUE(fs::is_directory(library / "WebKit" / (kEarlierId + ".savedState")));
  EXPECT_TRUE(fs::is_directory(library / "WebKit"));  // only the identifier's own folder goes
  // Standard error carries the same lines, without stamp and without the "[korvane] " prefix.
  for (const auto& line : expected) EXPECT_NE(run.stderr_text().find("\n" + line + "\n"), std::string::npos) << line;
}

TEST(OldIdentityCleanup, NothingToRemoveLogsNothingAndASecondLaunchFindsNothingLeft) {
  ShellRun run;
  const fs::path webkit = run.home() / "Library" / "WebKit" / kEarlierId;
  fs::create_directories(webkit);
  run.start();
  ASSERT_TRUE(wait_navigated(run));
  ASSERT_TRUE(poll_until([&] { return !lines_containing(messages(run), "eski kimliğin").empty(); }));
  ASSERT_EQ(run.close_main_and_wait_exit(), 0);

  ShellRun again;  // same HOME: the folder is gone, so not a line
  again.env("HOME", run.home().string());
  again.start();
  ASSERT_TRUE(wait_navigated(again));
  ASSERT_EQ(again.close_main_and_wait_exit(), 0);
  EXPECT_EQ(lines_containing(messages(run), "eski kimliğin"),
            std::vector<std::string>{"eski kimliğin önbelleği silindi: " + webkit.string()});
  EXPECT_EQ(again.stderr_text().find("eski kimliğin"), std::string::npos);
}

}  // namespace
}  // namespace korvane_e2e
