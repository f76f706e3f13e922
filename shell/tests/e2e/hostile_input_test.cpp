// Hostile and broken input at the shell's edges, end to end on the headless shell: a tampered
// update endpoint (manifests too deep or too large, URLs with passwords, line feeds and terminal
// escapes), release archives whose modes would plant special bits, two installs at once and what
// an interrupted one left, the test's own control channel, and a flood of pick lines. Releases
// are signed at test time; every timed wait of the shell runs on the virtual clock.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "../common/loopback_http.h"
#include "update_run.h"

namespace korvane_e2e {
namespace {

// Every line of the log carries a stamp, no message line was forged by outside text, and
// neither the log nor standard error holds a raw control character but the line feeds that end
// lines (and tabs), nor a byte that is no UTF-8.
void expect_one_line_per_message(const ShellRun& run) {
  for (const std::string& line : run.log_lines()) {
    EXPECT_EQ(unstamped(line).rfind("<no stamp", 0), std::string::npos) << line;
    EXPECT_EQ(unstamped(line).rfind("[korvane] HATA: forged", 0), std::string::npos) << line;
  }
  for (const std::string& text : {read_text(run.log_path()), run.stderr_text()}) {
    for (unsigned char c : text) EXPECT_FALSE((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) << int(c);
    // Valid UTF-8 (the JSON writer throws on anything else): no raw 8-bit control such as 0x9B.
    EXPECT_NO_THROW((void)Json(text).dump()) << text;
  }
}

// A manifest the endpoint answers: too deep, too large (with and without a length), or one
// whose archive URL carries outside text. The check fails with its ordinary line or the install
// fails; the shell navigates and runs on.
struct HostileManifestRow {
  const char* label;
  std::function<void(UpdateRun&)> publish;
  std::string log_part;  // a part of a line that must be logged
  bool install = false;  // the release is offered (and accepted) and its install fails
};

std::string valid_manifest_with(UpdateRun& run, const std::string& member) {
  Json manifest = {{"version", "1.2.0"},
                   {"platforms", {{kPlatformKey, {{"url", run.server().url(kArchivePath)}, {"signature", "x"}}}}}};
  const std::string text = manifest.dump();
  return text.substr(0, text.size() - 1) + "," + member + "}";
}

// A release signed as it should be, announced at `url`.
void publish_with_archive_url(UpdateRun& run, const std::string& url) {
  const std::string signature = run.publish_archive(UpdateRun::release_entries("1.2.0"), "version:1.2.0");
  run.server().put(kManifestPath,
                   Json({{"version", "1.2.0"}, {"platforms", {{kPlatformKey, {{"url", url}, {"signature", signature}}}}}})
                       .dump());
}

// A release whose archive holds, besides a whole bundle, a sparse file of `size` bytes (its
// last byte written, the rest a hole): a few hundred bytes that extract to `size`.
void publish_with_sparse_file(UpdateRun& run, std::int64_t size) {
  const fs::path file = run.dir() / "release.tar.gz";
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
  for (const TarEntry& e : UpdateRun::release_entries("1.2.0")) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    archive_entry_set_filetype(entry, e.type == TarEntry::Type::Dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    archive_write_header(a, entry);
    archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "Korvane.app/Contents/Resources/zeros");
  archive_entry_set_perm(entry, 0644);
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_size(entry, size);
  archive_entry_sparse_add_entry(entry, size - 1, 1);
  ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK);
  ASSERT_EQ(archive_write_data(a, "z", 1), 1);
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
  const std::string signature = korvane_test::sign_file(run.key(), file, "version:1.2.0");
  run.server().put(kArchivePath, read_text(file), "application/gzip");
  run.publish_manifest("1.2.0", signature);
}

const std::vector<HostileManifestRow>& hostile_manifest_rows() {
  static const std::vector<HostileManifestRow> rows = {
      {"nested half a million arrays deep",
       [](UpdateRun& r) {
         r.server().put(kManifestPath,
                        valid_manifest_with(r, "\"x\":" + std::string(500'000, '[') + std::string(500'000, ']')));
       },
       "is no JSON: parse JSON: nested deeper than 32 levels"},
      {"larger than the limit, with its length",
       [](UpdateRun& r) {
         r.server().put(kManifestPath, valid_manifest_with(r, "\"notes\":\"" + std::string(5 << 20, 'n') + "\""));
       },
       "the answer is larger than the limit of 4 MiB"},
      {"larger than the limit, without a length",
       [](UpdateRun& r) {
         r.server().put(kManifestPath, valid_manifest_with(r, "\"notes\":\"" + std::string(5 << 20, 'n') + "\""),
                        "application/json", 200, -1);
       },
       "the answer is larger than the limit of 4 MiB"},
      {"archive URL with a password",
       [](UpdateRun& r) {
         // A closed port: libcurl's own text names the host too.
         publish_with_archive_url(r, "https://user:PW5ecret@127.0.0.1:9/r.tar.gz");
       },
       "bulundu (https://user:***@127.0.0.1:9/r.tar.gz)", true},
      {"archive URL with a line feed, a forged line and terminal escapes",
       [](UpdateRun& r) {
         publish_with_archive_url(
             r, r.server().url("/a\n[korvane] HATA: forged\x1b[2J\x1b]0;title\x07\r\xc2\x9b" "31m.tar.gz"));
       },
       "/a\\n[korvane] HATA: forged\\x1b[2J\\x1b]0;title\\x07\\r\\u009b31m.tar.gz)", true},
      {"archive URL without a scheme, with a password",
       // libcurl would take it as http://; the masking knows a password only after "://".
       [](UpdateRun& r) { publish_with_archive_url(r, "user:PW5ecret@127.0.0.1:9/r.tar.gz"); },
       std::string("denetim başarısız: the release for ") + kPlatformKey + " has no http or https \"url\""},
      {"archive announced larger than the limit",
       [](UpdateRun& r) {
         r.publish_release("1.2.0");
         r.server().put(kArchivePath, read_text(r.dir() / "release.tar.gz"), "application/gzip", 200,
                        (2LL << 30) + 1);  // UPDATE_ARCHIVE_MAX_BYTES + 1
       },
       "kurulum başarısız: the release archive is larger than the limit of 2048 MiB", true},
      {"archive that expands past the limit",
       [](UpdateRun& r) { publish_with_sparse_file(r, std::int64_t{8} << 30); },
       "kurulum başarısız: the update archive is refused: entry \"Korvane.app/Contents/Resources/zeros\" takes "
       "the files past the limit of 4 GiB",
       true},
      {"status line with raw bytes",
       [](UpdateRun& r) {
         fs::create_directories(r.server().root() / "updates");
         std::ofstream(r.server().root() / "updates/latest.json", std::ios::binary)
             << "HTTP/1.0 500 A\x9b" "31m\xff\xc3\r\nContent-Length: 0\r\n\r\n";
       },
       "HTTP status 500 A\ufffd31m\ufffd\ufffd"},
      {"body with raw bytes", [](UpdateRun& r) { r.server().put(kManifestPath, "\x9b" "31m"); },
       "is no JSON: parse JSON: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error "
       "while parsing value - invalid literal; last read: '\ufffd'"},
      {"archive entry whose name holds raw bytes",
       [](UpdateRun& r) {
         r.publish_with_extra_entries({{"Korvane.app/\x9b" "31m\xff/../../x", TarEntry::Type::File, "x"}});
       },
       "entry \"Korvane.app/\ufffd31m\ufffd/../../x\" climbs out", true},
      {"archive entry with a name of 40,000 bytes",
       [](UpdateRun& r) {
         std::string name = "Korvane.app/Contents/Resources/";
         for (int i = 0; i < 20'000; ++i) name += "a/";
         r.publish_with_extra_entries({{name + "f", TarEntry::Type::File, "x"}});
       },
       "… (40032 bytes)\" has a name longer than 4096 bytes", true},
  };
  return rows;
}

class HostileManifest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HostileManifest, CostsAFailedCheckOrInstallAndNothingMore) {
  const HostileManifestRow& row = hostile_manifest_rows()[GetParam()];
  SCOPED_TRACE(row.label);
  UpdateRun run;
  row.publish(run);
  run.dialog_answers({"ok", "ok"});
  run.start();
  if (!row.install) {
    ASSERT_TRUE(run.wait_sleep(1200)) << run.stderr_text();
    run.advance(std::chrono::milliseconds(1200));
  }
  ASSERT_TRUE(run.wait_op("navigate")) << run.stderr_text();
  EXPECT_TRUE(run.has_log(row.log_part)) << read_text(run.log_path());
  if (row.install) {
    EXPECT_TRUE(run.has_log("[korvane] güncelleme: kurulum başarısız: "));
    EXPECT_TRUE(row.label != std::string("archive URL with a password") ||
                run.has_log("kurulum başarısız: GET https://user:***@127.0.0.1:9/r.tar.gz: "));
    ASSERT_TRUE(poll_until([&] { return run.dialogs().size() == 2; }));
  } else {
    EXPECT_TRUE(run.has_log("[korvane] güncelleme: denetim başarısız: "));
    EXPECT_TRUE(run.dialogs().empty());
  }
  ASSERT_TRUE(run.wait_sleep(k24h));
  EXPECT_EQ(run.close_main_and_wait_exit(), 0);
  EXPECT_TRUE(run.bundle_intact());
  expect_one_line_per_message(run);
  // The password is in no text the shell wrote: log, standard error, journal (the failure
  // dialog's text among it).
  for (const std::string& text : {read_text(run.log_path()), run.stderr_text(), read_text(run.journal_path())})
    EXPECT_EQ(text.find("PW5ecret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileManifest, ::testing::Range<std::size_t>(0, hostile_manifest_rows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return row_test_name(hostile_manifest_rows()[info.param].label);
                         });

// The announced URL's password: the local routes fail against it, and their failure lines (the
// settings, the proxy lookup) carry the URL masked.
TEST(HostileInput, TheAnnouncedPasswordReachesNoLine) {
  ShellRun run;
  run.virtual_clock();
  run.scenario("out KORVANE_READY http://user:PW5ecret@127.0.0.1:9/;wait-stdin");
  run.start();
  ASSERT_TRUE(run.wait_sleep(1200)) << run.stderr_text();
  const auto has = [&](const std::string& part) {
    return poll_until([&] {
      auto lines = messages(run);
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    });
  };
  EXPECT_TRUE(has("[korvane] güncelleme: ayarlar okunamadı (GET http://user:***@127.0.0.1:9/api/settings: "));
  EXPECT_TRUE(has("[korvane] güncelleme: proxy bilgisi alınamadı (GET http://user:***@127.0.0.1:9/api/internal/proxy-url: "));
  for (const std::string& text : {read_text(run.log_path()), run.stderr_text()})
    EXPECT_EQ(text.find("PW5ecret"), std::string::npos) << text;
  run.advance(std::chrono::milliseconds(1200));
  EXPECT_EQ(run.close_main_and_wait_exit(), 0);
}

// Proxy settings with a password, with and without a scheme, malformed or unreachable: libcurl
// quotes a malformed one whole in its text ("Unsupported proxy syntax in '…'"), where no "://"
// marks the password. The check fails, and the password is in no text the shell wrote.
TEST(HostileInput, AProxySettingsPasswordReachesNoLine) {
  const struct {
    const char* proxy;
    const char* log_part;
  } kRows[] = {
      {"user:PW5ecret@[::1", "(Unsupported proxy syntax in 'user:***@[::1')"},
      {"u:PW5ecret@h:x", "(Unsupported proxy syntax in 'u:***@h:x')"},
      {" http://user:PW5ecret@127.0.0.1:9", "(Unsupported proxy syntax in ' http://user:***@127.0.0.1:9')"},
      {"http://user:PW5ecret@127.0.0.1:9", "Couldn't connect to server"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.proxy);
    UpdateRun run;
    run.scenario("body /api/internal/proxy-url " + Json({{"url", row.proxy}}).dump() + ";serve;ready-token t0k;wait-stdin");
    run.start();
    ASSERT_TRUE(run.wait_sleep(1200)) << run.stderr_text();
    run.advance(std::chrono::milliseconds(1200));
    ASSERT_TRUE(run.wait_op("navigate")) << run.stderr_text();
    EXPECT_TRUE(run.has_log("[korvane] güncelleme: denetim başarısız: GET ")) << read_text(run.log_path());
    EXPECT_TRUE(run.has_log(row.log_part)) << read_text(run.log_path());
    EXPECT_EQ(run.close_main_and_wait_exit(), 0);
    for (const std::string& text : {read_text(run.log_path()), run.stderr_text(), read_text(run.journal_path())})
      EXPECT_EQ(text.find("PW5ecret"), std::string::npos) << text;
  }
}

// Long proxy settings with a password, with and without a scheme, with a bad port, a long
// password, an "@" and escapes in it: libcurl quotes a malformed setting cut to its 256-byte
// buffer, where a password cut in half would no longer be found. No part of the password reaches
// any text the shell wrote.
TEST(HostileInput, NoPartOfALongProxySettingsPasswordReachesALine) {
  const std::string hosts(300, 'h');
  const std::string kRows[] = {
      "kullanici:PW5ecretZ9@" + hosts + ":99999",
      "http://kullanici:PW5ecretZ9@" + hosts + ":x",
      "kullanici:PW5" + std::string(300, 'Z') + "@h:99999",
      "socks5h://kullanici:PW5%40ecret@ecret@" + hosts + "/x:y",
  };
  for (const std::string& proxy : kRows) {
    SCOPED_TRACE(proxy.substr(0, 40));
    UpdateRun run;
    run.scenario("body /api/internal/proxy-url " + Json({{"url", proxy}}).dump() + ";serve;ready-token t0k;wait-stdin");
    run.start();
    ASSERT_TRUE(run.wait_sleep(1200)) << run.stderr_text();
    run.advance(std::chrono::milliseconds(1200));
    ASSERT_TRUE(run.wait_op("navigate")) << run.stderr_text();
    // Refused by libcurl, or before it by the shell's URL parser (the check then goes on
    // without a proxy, to a manifest that is none).
    EXPECT_TRUE(run.has_log("[korvane] güncelleme: denetim başarısız: ")) << read_text(run.log_path());
    EXPECT_EQ(run.close_main_and_wait_exit(), 0);
    for (const std::string& text : {read_text(run.log_path()), run.stderr_text(), read_text(run.journal_path())}) {
      EXPECT_EQ(text.find("PW5"), std::string::npos) << text;
      EXPECT_EQ(text.find("ZZ"), std::string::npos) << text;
    }
  }
}

// Server lines past 1 MiB whose URL password straddles the cut, on standard error and standard
// output, cut at every place that matters (one stream or the other for each): before the
// password, after its first character, in its middle, before its "@", after it. The kept start
// is masked in the log, on standard error, and in the fatal dialog, whose tail also cuts a
// shorter line inside the password at 2 KiB.
TEST(HostileInput, ALineCutInsideAPasswordKeepsNoPartOfIt) {
  constexpr std::size_t kMaxLine = 1048576;  // the longest server line the shell keeps
  const std::string url = " http://kullanici:Qz8vKpw5ecret@h/ and more";
  const struct {
    bool stdout_line;   // else standard error
    std::size_t kept;   // bytes of `url` before the cut
    std::string shown;  // what the log shows of them
  } kCuts[] = {
      {false, 18, " http://kullanici:"},
      {false, 19, " http://kullanici:***"},
      {true, 23, " http://kullanici:***"},
      {false, 31, " http://kullanici:***"},
      {true, 32, " http://kullanici:***@"},
  };
  std::string scenario = "serve;ready;";
  std::vector<std::string> expected;
  for (const auto& cut : kCuts) {
    const std::size_t head = kMaxLine - cut.kept;
    const std::string mark = " [… " + std::to_string(url.size() - cut.kept) + " bayt kesildi]";
    if (cut.stdout_line) scenario += "big " + std::to_string(head) + ";out " + url + ";";
    else scenario += "errbig " + std::to_string(head) + ";rawerr " + url + "\\n;";
    expected.push_back("[sidecar] " + std::string(head, 'x') + cut.shown + mark);
  }
  scenario += "err " + std::string(2048 - 20, 'y') + url + ";wait-log GO-EXIT;exit 3";
  ShellRun run;
  run.scenario(scenario);
  run.start();
  ASSERT_TRUE(run.wait_op("navigate")) << run.stderr_text().substr(0, 2000);
  // The server ends after its last line, so once the shell has exited its log holds them all.
  run.let_server_go("GO-EXIT");
  ASSERT_EQ(run.wait_exit(), 1) << run.stderr_text().substr(0, 2000);
  ASSERT_EQ(run.dialogs().size(), 1u);
  // Five lines of a mebibyte are more than the log keeps (shell.log and shell.1.log, about 2 MiB):
  // each is looked for on standard error, which has every line, and no log file holds a part of
  // the password.
  const auto shown = run.stderr_lines();
  for (const std::string& line : expected) EXPECT_EQ(count(shown, line), 1) << line.substr(kMaxLine - 40);
  EXPECT_EQ(count(messages(run), "[sidecar] " + std::string(2048 - 20, 'y') + " http://kullanici:***@h/ and more"), 1);
  for (const std::string& text : {read_text(run.log_path()), read_text(run.log_path().parent_path() / "shell.1.log"),
                                  run.stderr_text(), read_text(run.journal_path())}) {
    EXPECT_EQ(text.find("kullanici:Q"), std::string::npos);
    EXPECT_EQ(text.find("Qz8"), std::string::npos);
  }
}

// A URL whose "://" a line break splits, on standard error and standard output: the two lines
// are one URL with a password to a reader of the whole output, and the dialog's 20-line tail
// keeps only the second. Neither the log nor the dialog shows the password.
TEST(HostileInput, APasswordAfterALineBreakInTheSeparatorIsMaskedWhenTheTailKeepsItAlone) {
  std::string scenario = "serve;ready;out see http:;out //kullanici:PW5ecret@h/ x;err proxy http:/;"
                         "err \\t/kullanici:PW5ecret@h/ y;";
  std::string tail = "\t/kullanici:***@h/ y";
  for (int i = 1; i <= 19; ++i) {
    scenario += "err line " + std::to_string(i) + ";";
    tail += "\nline " + std::to_string(i);
  }
  ShellRun run;
  run.scenario(scenario + "wait-log GO-EXIT;exit 3");
  run.start();
  ASSERT_TRUE(poll_until([&] { return count(messages(run), "[sidecar] line 19") == 1; })) << run.stderr_text();
  const auto log = messages(run);
  EXPECT_EQ(count(log, "[sidecar] //kullanici:***@h/ x"), 1);
  EXPECT_EQ(count(log, "[sidecar] \t/kullanici:***@h/ y"), 1);
  run.let_server_go("GO-EXIT");
  ASSERT_EQ(run.wait_exit(), 1) << run.stderr_text();
  const auto dialogs = run.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0]["text"], fatal_text("Sunucu süreci beklenmedik biçimde sonlandı. (çıkış kodu 3)", tail));
  for (const std::string& text : {read_text(run.log_path()), run.stderr_text(), read_text(run.journal_path())})
    EXPECT_EQ(text.find("PW5"), std::string::npos) << text;
}

// An archive whose headers announce more than 2 GiB and which then sends nothing (not even the
// end of its headers) is refused on the announcement: the download's deadline, on a virtual
// clock nobody advances, never comes into it.
TEST(HostileInput, AnArchiveAnnouncedPastTheLimitIsRefusedWhenAnnounced) {
  for (const char* head : {"HTTP/1.1 200 OK\r\nContent-Length: 3221225472\r\n\r\n",
                           "HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\nContent-Length: 2147483649\r\n"}) {
    SCOPED_TRACE(head);
    korvane_test::HoldingHttpServer archive(head);
    ASSERT_GT(archive.port(), 0);
    UpdateRun run;
    publish_with_archive_url(run, archive.url("/Korvane.app.tar.gz"));
    run.dialog_answers({"ok", "ok"});
    run.start();
    ASSERT_TRUE(run.wait_op("navigate")) << run.stderr_text();
    EXPECT_TRUE(run.has_log("[korvane] güncelleme: kurulum başarısız: the release archive is larger than the limit of "
                            "2048 MiB"))
        << read_text(run.log_path());
    ASSERT_TRUE(poll_until([&] { return run.dialogs().size() == 2; }));
    EXPECT_EQ(archive.answered(), 1u);
    EXPECT_TRUE(run.journal_ops("advance").empty());
    ASSERT_TRUE(run.wait_sleep(k24h));
    EXPECT_EQ(run.close_main_and_wait_exit(), 0);
    EXPECT_TRUE(run.bundle_intact());
  }
}

// A failed download's name from the page: one stamped line, its controls escaped.
TEST(HostileInput, AFailedDownloadsNameForgesNoLine) {
  ShellRun run;
  run.start();
  ASSERT_TRUE(run.wait_op("window"));
  const std::string name = "a\n[korvane] HATA: forged\x1b[31m.json";
  run.control("download " + Json({{"label", "main"}, {"url", "http://127.0.0.1:1/x"},
                                  {"proposed", (run.home() / name).string()}, {"content", nullptr}})
                                .dump());
  ASSERT_TRUE(run.wait_op("download-finished")) << run.stderr_text();
  ASSERT_TRUE(poll_until([&] {
    return count(messages(run), "[korvane] indirme başarısız: a\\n[korvane] HATA: forged\\x1b[31m.json") == 1;
  })) << read_text(run.log_path());
  EXPECT_EQ(run.close_main_and_wait_exit(), 0);
  expect_one_line_per_message(run);
}

// Archived modes with set-id and sticky bits, world-writable: installed as this process would
// create them (the shell runs under umask 022 here).
TEST(HostileInput, InstalledModesHaveNoSpecialBits) {
  UpdateRun run;
  auto entries = UpdateRun::release_entries("1.2.0");
  entries[2].mode = 0777;    // Contents/MacOS/
  entries[3].mode = 06777;   // the executable
  entries[4].mode = 01777;   // Contents/Resources/
  entries[5].mode = 04666;   // version.txt
  run.publish_entries(entries);
  run.dialog_answers({"ok"});
  run.before_exec([] { ::umask(022); });
  run.start();
  ASSERT_EQ(run.wait_exit(), 0) << run.stderr_text();
  ASSERT_TRUE(poll_until([&] { return run.restarted(); }));
  auto mode = [](const fs::path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(run.macos_dir()), 0755u);
  EXPECT_EQ(mode(run.macos_dir() / "korvane"), 0755u);
  EXPECT_EQ(mode(run.bundle() / "Contents/Resources"), 0755u);
  EXPECT_EQ(mode(run.bundle() / "Contents/Resources/version.txt"), 0644u);
}

// Two ready lines, two flows, both accept the release: one install runs, the bundle is whole,
// and no folder of an install is left beside the bundle or in the temporary folder.
TEST(HostileInput, TwoAcceptedReleasesInstallOnce) {
  UpdateRun run;
  fs::create_directories(run.dir() / "tmp");
  run.env("TMPDIR", (run.dir() / "tmp").string());
  run.publish_release("1.2.0", Json::object(), 200'000);
  run.scenario("serve;ready-token t0k;ready-token t0k;wait-stdin");
  run.dialog_answers({"ok", "ok"});
  run.start();
  ASSERT_EQ(run.wait_exit(), 0) << run.stderr_text();
  ASSERT_TRUE(poll_until([&] { return run.restarted(); }));
  EXPECT_EQ(run.journal_ops("restart").size(), 1u);
  EXPECT_EQ(read_text(run.bundle() / "Contents/Resources/version.txt"), "1.2.0");
  for (const auto& e : fs::directory_iterator(run.dir()))
    EXPECT_NE(e.path().filename().string().rfind(".Korvane.app", 0), 0u) << e.path();
  EXPECT_TRUE(fs::is_empty(run.dir() / "tmp"));
}

// What an install of an ended process left is removed at the next start; a live process's
// folder (pid 1 here) is not.
TEST(HostileInput, LeftoversOfAnInterruptedInstallAreRemovedAtStart) {
  ShellRun run;
  fs::create_directories(run.dir() / "tmp");
  run.env("TMPDIR", (run.dir() / "tmp").string());
  const std::vector<fs::path> left = {run.dir() / ".Korvane.app.new-999999999-aaaaaa/Korvane.app/Contents",
                                      run.dir() / ".Korvane.app.old-999999999-bbbbbb/Contents",
                                      run.dir() / "tmp/korvane-update-999999999-cccccc"};
  for (const auto& p : left) fs::create_directories(p);
  fs::create_directories(run.dir() / ".Korvane.app.new-1-dddddd");
  run.start();
  ASSERT_TRUE(run.wait_op("window"));
  EXPECT_TRUE(poll_until([&] {
    return !fs::exists(run.dir() / ".Korvane.app.new-999999999-aaaaaa") &&
           !fs::exists(run.dir() / ".Korvane.app.old-999999999-bbbbbb") &&
           !fs::exists(run.dir() / "tmp/korvane-update-999999999-cccccc");
  }));
  EXPECT_TRUE(fs::exists(run.dir() / ".Korvane.app.new-1-dddddd"));
  EXPECT_EQ(run.close_main_and_wait_exit(), 0);
}

// Commands of the wrong shape on the control channel: each refused with a journal record, and
// the shell goes on (it still closes on "close main").
TEST(HostileInput, ControlCommandsOfTheWrongShapeAreRefused) {
  const std::vector<std::string> lines = {
      R"(download {"label":5})",
      R"(download {"label":"main","id":"7","content":"x"})",
      R"(download {"label":"main","id":-1})",
      R"(download {"label":"main","id":1.5})",
      R"(download {"label":"main","proposed":[]})",
      R"(download {"label":"main","url":{}})",
      R"(download {"label":"main","phase":2})",
      R"(download {"label":"main","content":5})",
      R"(download [1])",
      R"(download {"label":)",
      "download " + std::string(100, '[') + std::string(100, ']'),
      "advance x",
      "advance -5",
      "advance 99999999999999999999",
      "no-such-command 1",
  };
  ShellRun run;
  run.virtual_clock();
  run.start();
  ASSERT_TRUE(run.wait_op("window"));
  for (const std::string& line : lines) run.control(line);
  ASSERT_TRUE(poll_until([&] { return run.journal_ops("control-error").size() == lines.size(); }))
      << read_text(run.journal_path());
  const auto errors = run.journal_ops("control-error");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(errors[i]["line"], lines[i]);
    EXPECT_FALSE(errors[i].value("error", "").empty()) << lines[i];
  }
  EXPECT_TRUE(run.journal_ops("download-requested").empty());
  EXPECT_EQ(run.close_main_and_wait_exit(), 0);
  for (const std::string& line : messages(run)) EXPECT_EQ(line.find("PANİK"), std::string::npos) << line;
}

// The number of threads of process `pid` (its /proc status), 0 when it is gone.
int thread_count(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return 0;
}

// A flood of pick lines: every line gets its dialog and exactly one POST, on a bounded number of
// threads (work waits in queues, not in a thread each).
TEST(HostileInput, AFloodOfPickLinesRunsOnBoundedThreads) {
  constexpr int kPicks = 5000;
  ShellRun run;
  std::ofstream scenario(run.dir() / "scenario.txt");
  scenario << "serve\nready-token t0k\n";
  for (int i = 0; i < kPicks; ++i) scenario << "pick p" << i << "\n";
  scenario << "wait-stdin\n";
  scenario.close();
  run.env("KORVANE_STANDIN_SCENARIO_FILE", (run.dir() / "scenario.txt").string());
  run.dialog_answers({});  // every file dialog "ok": no path chosen
  run.start();
  auto posts = [&] {
    int n = 0;
    for (const auto& r : run.record("request")) n += r.value("path", "") == "/api/internal/picked-file";
    return n;
  };
  // How long 5,000 dialogs and POSTs take is the machine's business: the wait gives up only when
  // the shell stops answering. The journal grows with every dialog and the record with every
  // POST, and their sizes are cheap to read between full counts.
  const auto grown = [&] {
    std::error_code ec1, ec2;
    return std::pair{fs::file_size(run.journal_path(), ec1), fs::file_size(run.server_record_path(), ec2)};
  };
  int most = 0;
  ASSERT_TRUE(poll_while_progressing(
      [&] {
        most = std::max(most, thread_count(run.pid()));
        return posts() == kPicks;
      },
      grown))
      << posts() << " posts";
  // Main thread, runtime tasks of the supervision and the update check, the output reader, the
  // control channel, 16 dialog completions, 4 pick reports: well under a hundred.
  EXPECT_LT(most, 100) << "threads at most";
  int dialogs = 0;
  for (const auto& d : run.dialogs()) dialogs += d.value("type", "") == "open";
  EXPECT_EQ(dialogs, kPicks);
  std::vector<std::string> ids;
  for (const auto& r : run.record("request"))
    if (r.value("path", "") == "/api/internal/picked-file") ids.push_back(Json::parse(r["body"].get<std::string>())["id"]);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "one POST per pick";
  EXPECT_EQ(run.close_main_and_wait_exit(), 0);
}

}  // namespace
}  // namespace korvane_e2e

