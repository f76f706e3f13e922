// The earlier identity: which executable paths name a bundle to rename, where it goes, the four
// folders of the earlier bundle identifier and their removal, and the detached start the
// relaunch rests on. The whole migration, relaunch included, runs end to end in
// e2e/bundle_migration_test.cpp.
#include "lib/bundle_migration.h"

#include <signal.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "platform/os.h"
#include "../common/scratch_dir.h"

namespace korvane_lib {
namespace {

namespace fs = std::filesystem;
using korvane_test::split_lines;
using korvane_test::read_text;
using korvane_test::ScratchDir;
using korvane_test::write_file;

// A bundle is migrated only when the executable sits directly in Dravo.app/Contents/MacOS with
// exactly that case, under any folder, even one with spaces or non-ASCII names. The executable's
// own name does not matter, and any path passing through AppTranslocation is left alone.
TEST(BundleToMigrate, OnlyDravoAppContentsMacOSExactlyAndNotTranslocated) {
  constexpr struct {
    const char* executable;
    const char* bundle;  // nullptr: left alone
  } kCases[] = {
      {"/Applications/Dravo.app/Contents/MacOS/korvane", "/Applications/Dravo.app"},
      {"/Dravo.app/Contents/MacOS/korvane-headless", "/Dravo.app"},
      {"/Users/a b/Ünlü/Dravo.app/Contents/MacOS/korvane", "/Users/a b/Ünlü/Dravo.app"},
      {"/Applications/Korvane.app/Contents/MacOS/korvane", nullptr},
      {"/Applications/dravo.app/Contents/MacOS/korvane", nullptr},
      {"/Applications/Dravo.App/Contents/MacOS/korvane", nullptr},
      {"/Applications/Dravo.app/contents/MacOS/korvane", nullptr},
      {"/Applications/Dravo.app/Contents/macOS/korvane", nullptr},
      {"/Applications/Dravo.app/Contents/MacOS/bin/korvane", nullptr},
      {"/Applications/Dravo.app/MacOS/korvane", nullptr},
      {"/private/var/folders/x/T/AppTranslocation/ABCD/d/Dravo.app/Contents/MacOS/korvane", nullptr},
      {"/Contents/MacOS/korvane", nullptr},
      {"/MacOS/korvane", nullptr},
      {"/korvane", nullptr},
      {"/", nullptr},
      {"", nullptr},
  };
  // On a match, the result is the .app folder itself, two levels above MacOS.
  for (const auto& c : kCases) {
    auto bundle = bundle_to_migrate(c.executable);
    if (c.bundle == nullptr) {
      EXPECT_FALSE(bundle) << c.executable << " -> " << bundle->string();
    } else {
      ASSERT_TRUE(bundle) << c.executable;
      EXPECT_EQ(*bundle, fs::path(c.bundle)) << c.executable;
    }
  }
}

// Matching is case-sensitive, on a whole path component, and relative paths count too; a component
// that merely contains or extends the word does not match.
TEST(BundleToMigrate, TranslocationIsAWholeComponentAnywhereInThePath) {
  constexpr struct {
    const char* path;
    bool translocated;
  } kCases[] = {
      {"/private/var/folders/x/T/AppTranslocation/ABCD/d/Dravo.app", true},
      {"/AppTranslocation", true},
      {"AppTranslocation/Dravo.app", true},
      {"/Applications/AppTranslocations/Dravo.app", false},
      {"/Applications/MyAppTranslocation/Dravo.app", false},
      {"/Applications/apptranslocation/Dravo.app", false},
      {"/Applications/Dravo.app", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(is_translocated(c.path), c.translocated) << c.path;
}

// Only the last component changes; the parent folder, spaces included, is kept.
TEST(BundleToMigrate, TheNewPathIsKorvaneAppInTheSameFolder) {
  EXPECT_EQ(renamed_bundle_path("/Applications/Dravo.app"), fs::path("/Applications/Korvane.app"));
  EXPECT_EQ(renamed_bundle_path("/Dravo.app"), fs::path("/Korvane.app"));
  EXPECT_EQ(renamed_bundle_path("/a b/Dravo.app"), fs::path("/a b/Korvane.app"));
}

TEST(OldIdentityFolders, AreTheEarlierIdentifiersFoldersUnderLibraryInRemovalOrder) {
  const std::string id(korvane_config::kEarlierAppIdentifier);
  // The order of this vector is the order in which the folders are removed. The saved-state folder
  // alone carries the .savedState suffix.
  EXPECT_EQ(old_identity_folders("/home/u"),
            (std::vector<fs::path>{"/home/u/Library/WebKit/" + id, "/home/u/Library/Caches/" + id,
                                   "/home/u/Library/HTTPStorages/" + id,
                                   "/home/u/Library/Saved Application State/" + id + ".savedState"}));
  // Removing these must never touch the application's own data.
  EXPECT_NE(id, korvane_config::build_app_context(korvane_config::AssetTable{}).config.appIdentifier);
  EXPECT_NE(id.find('.'), std::string::npos);
}

// Each folder gets one stderr line in the order given, and a failed removal does not stop the
// rest. The link at Caches/id is removed as a link, leaving the folder it points to and its
// contents in place. The HTTPStorages path is never created, so its line carries the system's "No
// such file or directory" text.
TEST(CleanOldIdentityCaches, RemovesEachInOrderLinksAsLinksAndReportsAVanishedFolder) {
  ScratchDir scratch;
  const fs::path root = scratch.path();
  const fs::path tree = root / "WebKit" / "id";
  fs::create_directories(tree / "a" / "b");
  write_file(tree / "a" / "b" / "file", "x");
  const fs::path outside = root / "outside";
  fs::create_directories(outside / "inner");
  write_file(outside / "inner" / "keep", "keep");
  const fs::path link = root / "Caches" / "id";
  fs::create_directories(link.parent_path());
  fs::create_directory_symlink(outside, link);
  const fs::path vanished = root / "HTTPStorages" / "id";  // was a folder when checked
  const fs::path last = root / "Saved Application State" / "id.savedState";
  fs::create_directories(last);

  testing::internal::CaptureStderr();
  clean_old_identity_caches({tree, link, vanished, last});
  const auto lines = split_lines(testing::internal::GetCapturedStderr());

  EXPECT_EQ(lines, (std::vector<std::string>{
                       "eski kimliğin önbelleği silindi: " + tree.string(),
                       "eski kimliğin önbelleği silindi: " + link.string(),
                       "eski kimliğin önbelleği silinemedi (" + vanished.string() + "): No such file or directory",
                       "eski kimliğin önbelleği silindi: " + last.string(),
                   }));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(last)));
  EXPECT_EQ(read_text(outside / "inner" / "keep"), "keep");
}

// The detached start under the relaunch: the program runs in a session of its own with this
// process's environment, and nothing this process blocked or ignored reaches it.
TEST(StartDetached, RunsTheProgramInItsOwnSessionWithDefaultSignalsAndTheEnvironment) {
  ScratchDir scratch;
  const fs::path out = scratch.path() / "status";
  const fs::path program = scratch.path() / "program";
  // The script's own pid first, then what its child `cat` inherited from it.
  write_file(program,
             "#!/bin/sh\n"
             "{ echo $$; cat /proc/self/stat /proc/self/status; } > \"$KORVANE_TEST_OUT.tmp\"\n"
             "mv \"$KORVANE_TEST_OUT.tmp\" \"$KORVANE_TEST_OUT\"\n");
  ::chmod(program.c_str(), 0755);
  ::setenv("KORVANE_TEST_OUT", out.c_str(), 1);
  // SIGUSR1 is blocked and SIGPIPE ignored in this thread only around the start, and both are put
  // back before any assertion can return.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigset_t saved;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &saved), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  ::sigaction(SIGPIPE, &ignore, &old_pipe);

  auto started = platform::os::start_detached(program);

  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ASSERT_TRUE(started.ok()) << started.error().text;
  ASSERT_TRUE(korvane_test::poll_until([&] { return fs::exists(out); })) << "the detached program never wrote " << out;
  const std::string text = read_text(out);
  // The first line is the script's pid, which std::stol reads up to the newline.
  const pid_t pid = static_cast<pid_t>(std::stol(text));
  // /proc/self/stat: pid (comm) state ppid pgrp session ...
  std::istringstream stat(text.substr(text.find(") ") + 2));
  std::string state;
  pid_t ppid = 0, group = 0, session = 0;
  stat >> state >> ppid >> group >> session;
  // Session id and group id both equal the script's pid, so the script leads a new session and
  // process group, and that session differs from this test's.
  EXPECT_EQ(session, pid);
  EXPECT_EQ(group, pid);
  EXPECT_NE(session, ::getsid(0));
  // Bit n-1 stands for signal n. (glibc's own signals 32 and 33 cannot be reset by anyone.)
  const auto mask = [&](const std::string& field) {
    const std::size_t at = text.find(field + ":\t");
    // Each mask is 16 hex digits after the tab. A missing field yields all bits set, so the checks
    // below fail rather than pass.
    return at == std::string::npos ? ~0ull : std::stoull(text.substr(at + field.size() + 2, 16), nullptr, 16);
  };
  // On Linux, SIGUSR1 is signal 10 and tests bit 9; SIGPIPE is 13 and tests bit 12.
  EXPECT_EQ(mask("SigBlk") & (1ull << (SIGUSR1 - 1)), 0u) << text;
  EXPECT_EQ(mask("SigIgn") & (1ull << (SIGPIPE - 1)), 0u) << text;
}

// The error text is "start ", the program path, ": ", then the system's message. A missing file
// gives "No such file or directory"; a file written without an execute bit gives "Permission
// denied".
TEST(StartDetached, AProgramThatCannotBeExecutedIsAnErrorNamingIt) {
  ScratchDir scratch;
  const fs::path not_executable = scratch.path() / "plain";
  write_file(not_executable, "data");
  const struct {
    fs::path program;
    const char* cause;
  } cases[] = {
      {scratch.path() / "missing", "No such file or directory"},
      {not_executable, "Permission denied"},
  };
  for (const auto& c : cases) {
    auto started = platform::os::start_detached(c.program);
    ASSERT_FALSE(started.ok()) << c.program;
    EXPECT_EQ(started.error().text, "start " + c.program.string() + ": " + c.cause);
  }
}

}  // namespace
}  // namespace korvane_lib
