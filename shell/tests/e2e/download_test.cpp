// Downloads of the main window end to end on the headless shell: the `download` control command
// plays the web view (requested, the bytes written where the handler said, finished), the save
// dialog is answered from the script, and the page's notification is the evaluated script.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

namespace korvane_e2e {
namespace {

// Every download command names this address; the command itself supplies the bytes the web view
// would have fetched.
const std::string kUrl = "http://127.0.0.1:1/export";

// Builds the control line "download" followed by one JSON object: the main window's label, kUrl,
// the proposed path and the content, where null content makes the download fail. `extra` is merged
// last with update, so its keys (such as id and phase) are added or replace the defaults.
std::string download_command(const fs::path& proposed, const std::optional<std::string>& content,
                             const Json& extra = Json::object()) {
  Json command = {{"label", "main"}, {"url", kUrl}, {"proposed", proposed.string()},
                  {"content", content ? Json(*content) : Json()}};
  command.update(extra);
  return "download " + command.dump();
}

// The page notifications: {event, path} read back out of each evaluated dispatch script.
std::vector<Json> dom_events(const ShellRun& run) {
  std::vector<Json> events;
  // Eval ops are read in journal order, so the events come back in the order the shell dispatched
  // them.
  for (const Json& r : run.journal_ops("eval")) {
    const std::string script = r["script"];
    static const std::string kHead = "window.dispatchEvent(new CustomEvent(";
    // rfind at position 0 is a starts-with test; eval scripts that are not event dispatches are
    // skipped.
    if (script.rfind(kHead, 0) != 0) continue;
    // The detail object lies between the first ", { detail: " (12 characters, hence the 12 below)
    // and the last " }))". For example, window.dispatchEvent(new CustomEvent("korvane:file-saved",
    // { detail: {"path":"/o/a.json"} })) yields event "korvane:file-saved" and path "/o/a.json".
    const size_t comma = script.find(", { detail: ");
    const size_t tail = script.rfind(" }))");
    if (comma == std::string::npos || tail == std::string::npos) continue;
    Json detail = Json::parse(script.substr(comma + 12, tail - comma - 12));
    // The event name is a JSON string literal, so it is parsed back rather than cut out. "keys"
    // counts the detail's members, so a test can check that path is the only one.
    events.push_back({{"event", Json::parse(script.substr(kHead.size(), comma - kHead.size()))},
                      {"path", detail["path"]},
                      {"keys", detail.size()}});
  }
  return events;
}

// Only save dialogs, in journal order; the shell's other dialog types are left out.
std::vector<Json> save_dialogs(const ShellRun& run) {
  std::vector<Json> out;
  for (const Json& d : run.journal_ops("dialog"))
    if (d.value("type", "") == "save") out.push_back(d);
  return out;
}

int count_starting(const std::vector<std::string>& lines, const std::string& start) {
  return static_cast<int>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; }));
}

// The n-th staging folder the shell with this pid makes under the temporary folder. For example,
// pid 4242 and n 0 give korvane-download-4242-0.
std::string staging_name(pid_t pid, int n) { return "korvane-download-" + std::to_string(pid) + "-" + std::to_string(n); }

// A folder on another device than the temporary folder, for the copy across file systems.
std::optional<fs::path> other_device_folder() {
  // Only st_dev matters: a candidate counts when it is on another device than the temporary folder
  // and is writable. The first match in the listed order wins, and no match makes the row skip.
  struct stat tmp{}, shm{};
  if (::stat(fs::temp_directory_path().c_str(), &tmp) != 0) return std::nullopt;
  for (const char* candidate : {"/dev/shm", "/run/user", "/run"}) {
    if (::stat(candidate, &shm) == 0 && shm.st_dev != tmp.st_dev && ::access(candidate, W_OK) == 0)
      return fs::path(candidate);
  }
  return std::nullopt;
}

// One row of the parameterised test. The string fields may hold "{out}", which fill replaces with
// the row's output folder.
struct DownloadCase {
  const char* name;
  std::string proposed_name;             // joined to ~/Downloads/ as the web view's proposal
  std::optional<std::string> content;    // none: the download fails
  std::string answer;                    // the save dialog's answer; "{out}" = the row's folder
  std::string offered;                   // the name the dialog proposes
  std::optional<Json> filter;            // {"name":…,"extensions":[…]}
  std::string event;                     // "" (none), "saved" or "failed"
  std::string event_path;                // "{out}" = the row's folder
  std::string log_line = {};             // how a line the row must leave begins
  bool downloads_folder = true;          // ~/Downloads exists (holding a file of the user's)
  bool other_device = false;             // {out} lies on another file system
};

// GoogleTest prints a row by its name instead of dumping the struct's bytes.
void PrintTo(const DownloadCase& c, std::ostream* os) { *os << c.name; }

// Replaces every "{out}" in `text`; the search restarts from the start after each replacement.
std::string fill(std::string text, const fs::path& out) {
  for (size_t at; (at = text.find("{out}")) != std::string::npos;) text.replace(at, 5, out.string());
  return text;
}

class Download : public ::testing::TestWithParam<DownloadCase> {};

TEST_P(Download, StagedOfferedSavedAndReported) {
  const DownloadCase& c = GetParam();
  ShellRun run;
  // The output folder lies inside the run's folder unless the row needs another file system.
  fs::path out = run.dir() / "out";
  if (c.other_device) {
    auto other = other_device_folder();
    if (!other) GTEST_SKIP() << "no writable folder on another device than the temporary folder";
    // This folder lies outside the run's folder, so pid and rand keep it unique and the end of the
    // test removes it.
    out = *other / ("korvane-e2e-out-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  }
  fs::create_directories(out);
  // "</script>" in a path is a folder ending in "<" and a name starting with "script>".
  if (c.event == "saved") fs::create_directories(fs::path(fill(c.event_path, out)).parent_path());
  const fs::path downloads = run.home() / "Downloads";
  // A file of the user's in ~/Downloads lets the end of the test prove the download never landed
  // there. Rows without the folder expect a null default_folder.
  if (c.downloads_folder) {
    fs::create_directories(downloads);
    std::ofstream(downloads / "keep.txt") << "the user's own file";
  }
  // One answer for the one save dialog a successful download opens.
  run.dialog_answers({fill(c.answer, out)});
  run.start();
  // The download command is only sent once the main window exists.
  ASSERT_TRUE(run.wait_op("window"));
  // The proposal always points into ~/Downloads, even in the row where that folder does not exist.
  run.control(download_command(downloads.string() + "/" + c.proposed_name, c.content));
  ASSERT_TRUE(run.wait_op("download-finished")) << run.stderr_text();

  // The destination the shell gave the web view is staging folder 0 plus the offered name, never
  // the proposal. For example, proposed ".." is staged as korvane-export.json.
  const Json requested = run.journal_ops("download-requested").at(0);
  const fs::path staged = requested["destination"].get<std::string>();
  EXPECT_EQ(staged, fs::temp_directory_path() / staging_name(run.pid(), 0) / c.offered);
  // Everything after the finish runs on other threads: wait for its last visible step.
  ASSERT_TRUE(poll_until([&] { return !fs::exists(staged.parent_path()); })) << "the staging folder is removed";
  if (!c.event.empty()) {
    // Waiting for the notification too means the checks below see the finished state, not a
    // partial one.
    ASSERT_TRUE(poll_until([&] { return dom_events(run).size() == 1; }));
  }

  const auto dialogs = save_dialogs(run);
  // Only a download with content opens a save dialog. It offers the sanitised name, defaults to
  // ~/Downloads when that exists, filters by the row's filter, and is parented to main.
  if (c.content) {
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0]["default_name"], c.offered);
    EXPECT_EQ(dialogs[0]["default_folder"], c.downloads_folder ? Json(downloads.string()) : Json());
    EXPECT_EQ(dialogs[0]["filters"], c.filter ? Json::array({*c.filter}) : Json::array());
    EXPECT_EQ(dialogs[0]["parent"], "main");
  } else {
    EXPECT_TRUE(dialogs.empty());
  }
  const auto events = dom_events(run);
  if (c.event.empty()) {
    EXPECT_TRUE(events.empty());
  } else {
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], c.event == "saved" ? "korvane:file-saved" : "korvane:file-save-failed");
    EXPECT_EQ(events[0]["path"], fill(c.event_path, out));
    // One key: the detail carries the path and nothing else.
    EXPECT_EQ(events[0]["keys"], 1);
  }
  if (c.event == "saved") {
    // The saved file holds exactly the bytes the command supplied.
    EXPECT_EQ(read_text(fill(c.event_path, out)), *c.content);
  }
  if (!c.log_line.empty()) {
    // The filled log line must appear exactly once; the whole log is printed if it does not.
    EXPECT_EQ(count_starting(messages(run), fill(c.log_line, out)), 1) << read_text(run.log_path());
  }
  if (c.downloads_folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(downloads)) names.push_back(e.path().filename().string());
    // Only the user's file remains, unchanged, so nothing was staged or saved into ~/Downloads.
    EXPECT_EQ(names, std::vector<std::string>{"keep.txt"}) << "the Downloads folder is untouched";
    EXPECT_EQ(read_text(downloads / "keep.txt"), "the user's own file");
  }

  EXPECT_EQ(run.close_main_and_wait_exit(), 0);
  if (c.other_device) fs::remove_all(out);
}

// The filter offered for names ending in .json.
const Json kJson = {{"name", "JSON"}, {"extensions", {"json"}}};
// A name with a quote, a backslash, a newline and "</script>". The PathThatNeedsEscaping row gives
// it to the dialog as a JSON-escaped string and expects the dispatched event to carry it intact.
const std::string kWeird = "we\"ird\\ na\nme</script>.json";

// Empty, ".", ".." and "a/.." proposals fall back to korvane-export.json. README and .bashrc get
// no filter, and report.tar.gz gets one from its last extension. A failed download opens no dialog
// and reports the bare name, while a cancel reports nothing.
INSTANTIATE_TEST_SUITE_P(
    Rows, Download,
    ::testing::Values(
        DownloadCase{"SameFileSystem", "report.tar.gz", "1,2,3", "path {out}/report.tar.gz", "report.tar.gz",
                     Json{{"name", "GZ"}, {"extensions", {"gz"}}}, "saved", "{out}/report.tar.gz"},
        DownloadCase{"EmptyName", "", "{}", "path {out}/a.json", "korvane-export.json", kJson, "saved", "{out}/a.json"},
        DownloadCase{"Dot", ".", "{}", "path {out}/a.json", "korvane-export.json", kJson, "saved", "{out}/a.json"},
        DownloadCase{"DotDot", "..", "{}", "path {out}/a.json", "korvane-export.json", kJson, "saved", "{out}/a.json"},
        DownloadCase{"DirThenDotDot", "a/..", "{}", "path {out}/a.json", "korvane-export.json", kJson, "saved",
                     "{out}/a.json"},
        DownloadCase{"NoExtensionNoDownloadsFolder", "README", "text", "path {out}/README", "README", std::nullopt,
                     "saved", "{out}/README", {}, false},
        DownloadCase{"LeadingDotOnly", ".bashrc", "alias", "path {out}/.bashrc", ".bashrc", std::nullopt, "saved",
                     "{out}/.bashrc"},
        DownloadCase{"PathThatNeedsEscaping", "x.json", "{}", "path " + Json("{out}/" + kWeird).dump(), "x.json", kJson,
                     "saved", "{out}/" + kWeird},
        DownloadCase{"AnotherFileSystem", "x.json", "{\"big\":1}", "path {out}/x.json", "x.json", kJson, "saved",
                     "{out}/x.json", {}, true, true},
        DownloadCase{"UnwritableDestination", "x.json", "{}", "path {out}/missing/x.json", "x.json", kJson, "failed",
                     "{out}/missing/x.json", "[korvane] dosya kaydedilemedi ({out}/missing/x.json): "},
        DownloadCase{"Cancelled", "x.json", "{}", "cancel", "x.json", kJson, "", ""},
        DownloadCase{"FailedDownload", "x.json", std::nullopt, "", "x.json", kJson, "failed", "x.json",
                     "[korvane] indirme başarısız: x.json"}));

// One run, several downloads driven step by step through the `download` command's phases.
class DownloadRun : public ShellRun {
 public:
  // Order matters: the output folder and the queued answers must exist before start, and later
  // steps need the main window.
  void begin(const std::vector<std::string>& answers) {
    fs::create_directories(out());
    dialog_answers(answers);
    start();
    ASSERT_TRUE(wait_op("window"));
  }
  fs::path out() const { return dir() / "out"; }
  // Only the request phase runs, with an id and null content. The helper returns once exactly one
  // more download-requested op is journaled.
  void request(int id, const std::string& name) {
    const size_t before = journal_ops("download-requested").size();
    control(download_command(home() / "Downloads" / name, std::nullopt, {{"id", id}, {"phase", "request"}}));
    ASSERT_TRUE(poll_until([&] { return journal_ops("download-requested").size() == before + 1; }));
  }
  // The finish phase for `id`. The helper returns once one more download-finished op is journaled,
  // while the saving after it continues on other threads.
  void finish(int id, const std::optional<std::string>& content, const fs::path& proposed = {}) {
    const size_t before = journal_ops("download-finished").size();
    control(download_command(proposed, content, {{"id", id}, {"phase", "finish"}}));
    ASSERT_TRUE(poll_until([&] { return journal_ops("download-finished").size() == before + 1; }));
  }
  // Where the shell staged the index-th requested download.
  fs::path staged(size_t index) const { return journal_ops("download-requested").at(index)["destination"].get<std::string>(); }
};

TEST(Downloads, TwoDownloadsOfOneUrlKeepTheirOwnRecordsAndFolders) {
  DownloadRun run;
  // Answers are used in the order save dialogs open: the first finish gets first.json.
  run.begin({"path " + (run.dir() / "out" / "first.json").string(), "path " + (run.dir() / "out" / "second.json").string()});
  run.request(1, "x.json");
  run.request(2, "x.json");
  // Two requests of the same URL take consecutive staging folders, 0 then 1.
  EXPECT_EQ(run.staged(0).parent_path().filename(), staging_name(run.pid(), 0));
  EXPECT_EQ(run.staged(1).parent_path().filename(), staging_name(run.pid(), 1));
  run.finish(1, "one");
  // Each finish waits for its notification, so the queued answers pair with downloads in order.
  ASSERT_TRUE(poll_until([&] { return dom_events(run).size() == 1; }));
  run.finish(2, "two");
  ASSERT_TRUE(poll_until([&] { return dom_events(run).size() == 2; }));
  EXPECT_EQ(read_text(run.out() / "first.json"), "one");
  EXPECT_EQ(read_text(run.out() / "second.json"), "two");
  EXPECT_TRUE(poll_until([&] { return !fs::exists(run.staged(0).parent_path()) && !fs::exists(run.staged(1).parent_path()); }));
  EXPECT_EQ(run.close_main_and_wait_exit(), 0);
}

// The staged file itself chosen in the save dialog: one file, nothing to move, and nothing deleted.
TEST(Downloads, SavingOntoItsOwnStagedFileKeepsIt) {
  DownloadRun run;
  run.begin({});
  run.request(1, "x.json");
  // The answer is queued after the request, because only then is the staged path known.
  run.dialog_answers({"path " + run.staged(0).string()});
  run.finish(1, "kept");
  ASSERT_TRUE(poll_until([&] { return dom_events(run).size() == 1; }));
  EXPECT_EQ(dom_events(run)[0]["event"], "korvane:file-saved");
  EXPECT_EQ(dom_events(run)[0]["path"], run.staged(0).string());
  EXPECT_EQ(run.close_main_and_wait_exit(), 0);
  // Read after exit: the shell kept the file it was told to save in place. The test removes the
  // staging folder itself.
  EXPECT_EQ(read_text(run.staged(0)), "kept");
  fs::remove_all(run.staged(0).parent_path());
}

TEST(Downloads, AFinishWithoutARecordDoesNothing) {
  DownloadRun run;
  run.begin({});
  // Id 77 was never requested: no dialog, no event, and the bytes stay where the finish wrote
  // them.
  run.finish(77, "bytes", run.out() / "elsewhere.json");
  run.request(1, "x.json");
  // A failed download reports its bare proposed name as the path.
  run.finish(1, std::nullopt);  // a second, known download shows the first was handled
  ASSERT_TRUE(poll_until([&] { return dom_events(run).size() == 1; }));
  EXPECT_EQ(dom_events(run)[0]["path"], "x.json");
  EXPECT_TRUE(save_dialogs(run).empty());
  EXPECT_EQ(read_text(run.out() / "elsewhere.json"), "bytes") << "left where the web view put it";
  EXPECT_EQ(run.close_main_and_wait_exit(), 0);
}

TEST(Downloads, AFolderPlantedUnderTheNextStagingNameIsNeverUsed) {
  DownloadRun run;
  run.begin({"path " + (run.dir() / "out" / "x.json").string()});
  // Planted by someone else under the name the first download would take: a folder, and a link
  // to a folder of the planter's under the second.
  const fs::path planted = fs::temp_directory_path() / staging_name(run.pid(), 0);
  const fs::path linked = fs::temp_directory_path() / staging_name(run.pid(), 1);
  fs::create_directories(planted);
  ::chmod(planted.c_str(), 0777);
  fs::create_directory_symlink(run.out(), linked);
  run.request(1, "x.json");
  // The shell passes over both taken names and makes folder 2. lstat checks that folder itself,
  // not a link target, and expects mode 0700.
  EXPECT_EQ(run.staged(0).parent_path(), fs::temp_directory_path() / staging_name(run.pid(), 2));
  struct stat st{};
  ASSERT_EQ(::lstat(run.staged(0).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  run.finish(1, "content");
  ASSERT_TRUE(poll_until([&] { return dom_events(run).size() == 1; }));
  EXPECT_EQ(read_text(run.out() / "x.json"), "content");
  // The planted folder stays empty and the link stays a link.
  EXPECT_TRUE(fs::is_empty(planted)) << "nothing was put into the planted folder";
  EXPECT_TRUE(fs::is_symlink(linked));
  fs::remove(planted);
  fs::remove(linked);
  EXPECT_EQ(run.close_main_and_wait_exit(), 0);
}

TEST(Downloads, WithoutAStagingFolderTheDownloadGoesWhereProposedAndItsFinishIsIgnored) {
  DownloadRun run;
  // The temporary folder points at a folder that does not exist, so no staging folder can be made.
  run.env("TMPDIR", (run.dir() / "no-such-folder").string());
  run.begin({});
  const fs::path proposed = run.out() / "x.json";
  run.control(download_command(proposed, "bytes"));
  ASSERT_TRUE(run.wait_op("download-finished"));
  // Without staging, the web view writes straight to the proposal.
  EXPECT_EQ(run.journal_ops("download-requested").at(0)["destination"], proposed.string());
  EXPECT_EQ(read_text(proposed), "bytes");
  EXPECT_TRUE(poll_until([&] {
    const auto log = messages(run);
    return std::count_if(log.begin(), log.end(), [](const std::string& l) {
             // The log line is matched by its start and its end, with the cause in between. 28 is
             // the suffix's length in UTF-8 bytes, where "ı" takes two.
             return l.rfind("[korvane] indirme: geçici dizin açılamadı (", 0) == 0 &&
                    l.size() > 28 && l.substr(l.size() - 28) == "), varsayılan konuma iniyor";
           }) == 1;
  })) << read_text(run.log_path());
  EXPECT_EQ(run.close_main_and_wait_exit(), 0);
  // A download that bypassed staging opens no dialog and notifies the page of nothing.
  EXPECT_TRUE(save_dialogs(run).empty());
  EXPECT_TRUE(dom_events(run).empty());
}

}  // namespace
}  // namespace korvane_e2e
