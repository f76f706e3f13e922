// The update flow end to end: the headless shell against the stand-in server and a loopback
// HTTPS update server, with releases signed at test time by Debian's minisign and a key pair made
// for the test. Every timed wait of the shell runs on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "update_run.h"

namespace korvane_e2e {
namespace {

TEST(UpdateFlow, NoUpdateKeepsTheSplashUntilOnePointTwoSecondsAfterLaunch) {
  UpdateRun run;
  run.publish_release("1.1.2");  // the running version: nothing newer
  run.start();
  ASSERT_TRUE(run.wait_sleep(1200)) << run.stderr_text();
  EXPECT_TRUE(run.journal_ops("navigate").empty());
  // The status scripts reach the journal through the main thread's queue, the flow's sleep
  // straight from the flow's thread: the sleep record may come first.
  ASSERT_TRUE(poll_until([&] { return eval_scripts(run).size() >= 2; })) << run.stderr_text();
  auto scripts = eval_scripts(run);
  EXPECT_EQ(scripts[0], "window.__korvaneStatus && window.__korvaneStatus(\"Güncellemeler denetleniyor\", false)");
  EXPECT_EQ(scripts[1], "window.__korvaneStatus && window.__korvaneStatus(\"Güncel\", true)");
  EXPECT_EQ(run.advance_woke(std::chrono::milliseconds(1199)), 0) << "the splash wait ended early";
  EXPECT_TRUE(run.journal_ops("navigate").empty());
  EXPECT_EQ(run.advance_woke(std::chrono::milliseconds(1)), 1);
  ASSERT_TRUE(run.wait_op("navigate"));
  ASSERT_TRUE(run.wait_sleep(k24h));  // the daily loop begins
  for (const char* line : {"[korvane] güncelleme: açılış denetimi (en fazla 5 sn)",
                           "[korvane] güncelleme: denetim başlıyor", "[korvane] güncelleme: ayarlar okundu",
                           "[korvane] güncelleme: manifest denetleniyor (proxy: yok)",
                           "[korvane] güncelleme: yeni sürüm yok"})
    EXPECT_TRUE(run.has_log(line)) << line;
  // Both local requests carried the session token.
  std::vector<std::string> paths;
  for (const auto& r : run.server_records())
    if (r.value("event", "") == "request") {
      paths.push_back(r["path"]);
      EXPECT_EQ(r["headers"].value("x-korvane-token", ""), "t0k") << r.dump();
    }
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/settings", "/api/internal/proxy-url"}));
  EXPECT_EQ(run.close_main_and_wait_exit(), 0);
}

TEST(UpdateFlow, ACheckDoneAfterTheMinimumNavigatesAtOnce) {
  UpdateRun run;
  // The server announces itself only once the test has moved the clock 2 s past the launch.
  run.scenario("serve;wait-log GO-READY;ready;wait-stdin");
  run.start();
  ASSERT_TRUE(run.wait_sleep(30000));  // the watchdog, before the ready line
  run.advance(std::chrono::milliseconds(2000));
  run.let_server_go("GO-READY");
  ASSERT_TRUE(run.wait_op("navigate")) << run.stderr_text();
  // The flow sleeps, if at all, before it navigates: its journal record would be there by now.
  for (const auto& r : run.journal_ops("sleep")) EXPECT_NE(r.value("ms", 0LL), 1200) << "a splash wait after 2 s";
}

TEST(UpdateFlow, ALateCheckLetsTheAppOpenAtFiveSecondsAndIsTakenUpAfterwards) {
  UpdateRun run;
  run.publish_release("1.2.0", {{"minimumVersion", "1.2.0"}});
  // Both local routes hang (in real time); each request gives up after 5 s of virtual time.
  run.scenario("delay /api/settings 60000;delay /api/internal/proxy-url 60000;serve;ready;wait-stdin");
  run.dialog_answers({"cancel"});
  run.start();
  // The flow's deadline and the settings request's limit, then the proxy request's.
  auto five_second_waits = [&] {
    auto records = run.journal_ops("sleep");
    return std::count_if(records.begin(), records.end(), [](const Json& r) { return r.value("ms", 0) == 5000; });
  };
  ASSERT_TRUE(poll_until([&] { return five_second_waits() >= 2; }));
  run.advance(std::chrono::milliseconds(5000));
  ASSERT_TRUE(run.wait_op("navigate")) << run.stderr_text();
  EXPECT_TRUE(run.has_log("[korvane] güncelleme: açılış süresi doldu, uygulama açılıyor; denetim arka planda sürüyor"));
  // The proxy request is the second hung one.
  ASSERT_TRUE(poll_until([&] { return five_second_waits() >= 3; }));
  run.advance(std::chrono::milliseconds(5000));
  // A late mandatory release is offered through the optional dialog with the mandatory note;
  // "Sonra" keeps the application running.
  ASSERT_TRUE(run.wait_op("dialog")) << run.stderr_text();
  auto dialog = run.dialogs()[0];
  EXPECT_EQ(dialog["title"], "Korvane güncellemesi");
  EXPECT_EQ(dialog["kind"], "info");
  EXPECT_EQ(dialog["buttons"], Json::array({"Şimdi kur", "Sonra"}));
  EXPECT_EQ(dialog["text"],
            "Korvane 1.2.0 hazır (şu an 1.1.2).\n\nBu güncelleme zorunludur: şimdi kurmazsanız Korvane bir sonraki "
            "açılışta kurulmadan açılmaz.");
  ASSERT_TRUE(run.wait_sleep(k24h));
  for (const auto& s : eval_scripts(run)) EXPECT_EQ(s.find("Güncel\""), std::string::npos) << s;
  EXPECT_TRUE(run.has_log("ayarlar okunamadı (GET http://127.0.0.1:"));
  // Postponed in this flow: the next day's check (its two local requests hang again) does not
  // ask again.
  run.advance(std::chrono::milliseconds(k24h));
  ASSERT_TRUE(poll_until([&] { return five_second_waits() >= 4; }));
  run.advance(std::chrono::milliseconds(5000));
  ASSERT_TRUE(poll_until([&] { return five_second_waits() >= 5; }));
  run.advance(std::chrono::milliseconds(5000));
  EXPECT_TRUE(run.has_log("[korvane] güncelleme: 1.2.0 bu oturumda ertelendi, tekrar sorulmuyor"));
  EXPECT_EQ(run.dialogs().size(), 1u);
  EXPECT_EQ(run.close_main_and_wait_exit(), 0) << "\"Sonra\" keeps the application running";
}

TEST(UpdateFlow, AnOptionalUpdateInstallsWithItsProgressAndRestarts) {
  UpdateRun run;
  run.publish_release("1.2.0", {{"notes", "  Yeni: hızlı başlangıç.\n"}}, 400'000);
  run.dialog_answers({"ok"});
  run.start();
  ASSERT_EQ(run.wait_exit(), 0) << run.stderr_text();
  auto dialogs = run.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0]["title"], "Korvane güncellemesi");
  EXPECT_EQ(dialogs[0]["text"], "Korvane 1.2.0 hazır (şu an 1.1.2).\n\nYeni: hızlı başlangıç.");
  EXPECT_EQ(dialogs[0]["buttons"], Json::array({"Şimdi kur", "Sonra"}));

  // Titles: the plain download title, then each whole percentage once, rising to 100, then back.
  std::vector<std::string> titles;
  for (const auto& t : run.journal_ops("title")) titles.push_back(t["title"]);
  ASSERT_GE(titles.size(), 4u);
  EXPECT_EQ(titles.front(), "Korvane — güncelleme indiriliyor");
  EXPECT_EQ(titles.back(), "Korvane");
  EXPECT_EQ(titles[titles.size() - 2], "Korvane — güncelleme indiriliyor %100");
  EXPECT_LE(titles.size(), 103u);
  int last = -1;
  for (std::size_t i = 1; i + 1 < titles.size(); ++i) {
    const std::string prefix = "Korvane — güncelleme indiriliyor %";
    ASSERT_EQ(titles[i].rfind(prefix, 0), 0u) << titles[i];
    const int percent = std::stoi(titles[i].substr(prefix.size()));
    EXPECT_GT(percent, last);
    last = percent;
  }
  auto scripts = eval_scripts(run);
  EXPECT_NE(std::find(scripts.begin(), scripts.end(),
                      "window.__korvaneStatus && window.__korvaneStatus('Güncelleme indiriliyor %100')"),
            scripts.end());
  EXPECT_EQ(scripts.back(), "window.__korvaneStatus && window.__korvaneStatus('Güncelleme kuruluyor')");
  EXPECT_TRUE(run.journal_ops("navigate").empty());

  // The normal exit path ran (server stopped), then the installed bundle's executable started
  // with the shell's environment.
  auto exits = run.journal_ops("exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0]["code"], 0);
  auto restarts = run.journal_ops("restart");
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0]["path"], (run.bundle() / "Contents/MacOS/korvane").string());
  ASSERT_TRUE(poll_until([&] { return run.restarted(); }));
  EXPECT_EQ(read_text(run.home() / "restarted.txt"),
            "1.2.0\n" + run.home().string() + "\n" + run.journal_path().string() + "\n");
  EXPECT_EQ(read_text(run.bundle() / "Contents/Resources/version.txt"), "1.2.0");
  for (const char* line : {"[korvane] güncelleme: indirme tamamlandı, imza doğrulandı, kuruluyor",
                           "[korvane] güncelleme: kuruldu, yeniden başlatılıyor"})
    EXPECT_TRUE(run.has_log(line)) << line;
  EXPECT_TRUE(run.has_log("[korvane] güncelleme: 1.1.2 → 1.2.0 bulundu (" + run.server().url(kArchivePath) + ")"));
}

TEST(UpdateFlow, ADownloadWithoutLengthShowsNoPercentage) {
  UpdateRun run;
  run.publish_release("1.2.0", Json::object(), 100'000);
  const std::string body = read_text(run.dir() / "release.tar.gz");
  run.server().put(kArchivePath, body, "application/gzip", 200, -1);  // ends with the connection
  run.dialog_answers({"ok"});
  run.start();
  ASSERT_EQ(run.wait_exit(), 0) << run.stderr_text();
  std::vector<std::string> titles;
  for (const auto& t : run.journal_ops("title")) titles.push_back(t["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"Korvane — güncelleme indiriliyor", "Korvane"}));
  ASSERT_TRUE(poll_until([&] { return run.restarted(); }));
}

// Each day's check offers what it finds, except the version postponed in this flow; a newer one
// is offered again.
TEST(UpdateFlow, TheDailyCheckSkipsOnlyThePostponedVersion) {
  UpdateRun run;
  run.publish_release("1.1.2");
  run.dialog_answers({"cancel", "cancel"});
  run.start();
  ASSERT_TRUE(run.wait_sleep(1200)) << run.stderr_text();
  run.advance(std::chrono::milliseconds(1200));
  ASSERT_TRUE(run.wait_op("navigate"));
  auto day_sleeps = [&] {
    auto records = run.journal_ops("sleep");
    return std::count_if(records.begin(), records.end(), [](const Json& r) { return r.value("ms", 0LL) == k24h; });
  };
  ASSERT_TRUE(poll_until([&] { return day_sleeps() == 1; }));

  run.publish_release("1.2.0");
  run.advance(std::chrono::milliseconds(k24h));
  ASSERT_TRUE(poll_until([&] { return run.dialogs().size() == 1 && day_sleeps() == 2; })) << run.stderr_text();
  EXPECT_EQ(run.dialogs()[0]["text"], "Korvane 1.2.0 hazır (şu an 1.1.2).");

  run.advance(std::chrono::milliseconds(k24h));
  ASSERT_TRUE(poll_until([&] { return day_sleeps() == 3; }));
  EXPECT_TRUE(run.has_log("[korvane] güncelleme: 1.2.0 bu oturumda ertelendi, tekrar sorulmuyor"));
  EXPECT_EQ(run.dialogs().size(), 1u);

  run.publish_release("1.3.0");
  run.advance(std::chrono::milliseconds(k24h));
  ASSERT_TRUE(poll_until([&] { return run.dialogs().size() == 2 && day_sleeps() == 4; }));
  EXPECT_EQ(run.dialogs()[1]["text"], "Korvane 1.3.0 hazır (şu an 1.1.2).");
  EXPECT_EQ(run.journal_ops("navigate").size(), 1u);
  EXPECT_EQ(run.close_main_and_wait_exit(), 0);
}

TEST(UpdateFlow, TheLegacySignatureAlgorithmInstallsToo) {
  UpdateRun run;
  run.publish_manifest("1.2.0", run.publish_archive(UpdateRun::release_entries("1.2.0"), "version:1.2.0", true));
  run.dialog_answers({"ok"});
  run.start();
  ASSERT_EQ(run.wait_exit(), 0) << run.stderr_text();
  ASSERT_TRUE(poll_until([&] { return run.restarted(); }));
}

TEST(UpdateFlow, AMandatoryUpdateDeclinedQuitsWithoutNavigating) {
  UpdateRun run;
  run.publish_release("1.2.0", {{"minimumVersion", "1.2.0"}});
  run.dialog_answers({"cancel"});
  run.start();
  ASSERT_EQ(run.wait_exit(), 0) << run.stderr_text();
  auto dialogs = run.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0]["title"], "Korvane güncellemesi (zorunlu)");
  EXPECT_EQ(dialogs[0]["kind"], "warning");
  EXPECT_EQ(dialogs[0]["buttons"], Json::array({"Şimdi kur", "Çık"}));
  EXPECT_EQ(dialogs[0]["text"],
            "Korvane 1.2.0 hazır (şu an 1.1.2).\n\nBu güncelleme zorunludur; kurulmadan Korvane kullanılamaz.");
  EXPECT_TRUE(run.journal_ops("navigate").empty());
  EXPECT_TRUE(run.journal_ops("restart").empty());
  EXPECT_TRUE(run.has_log("[korvane] güncelleme: 1.2.0 zorunlu (minimumVersion)"));
  EXPECT_TRUE(run.has_log("[korvane] güncelleme: zorunlu güncelleme reddedildi, uygulama kapanıyor"));
  EXPECT_TRUE(run.bundle_intact());
}

TEST(UpdateFlow, UpdateTrafficGoesThroughTheServersProxy) {
  UpdateRun run;
  ConnectProxy proxy;
  run.publish_release("1.1.2");
  run.scenario("body /api/internal/proxy-url {\"url\":\"http://user:secret@127.0.0.1:" + std::to_string(proxy.port()) +
               "/path\"};serve;ready;wait-stdin");
  run.start();
  ASSERT_TRUE(run.wait_sleep(1200)) << run.stderr_text();
  EXPECT_TRUE(run.has_log("[korvane] güncelleme: manifest denetleniyor (proxy: var)"));
  EXPECT_TRUE(run.has_log_ending("[korvane] güncelleme: proxy kullanılıyor: http://127.0.0.1"));
  EXPECT_TRUE(run.has_log("[korvane] güncelleme: yeni sürüm yok"));
  EXPECT_TRUE(run.no_log("secret"));
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("CONNECT 127.0.0.1:" + std::to_string(run.server().port()) + " ", 0), 0u) << requests[0];
}

// Releases the shell must not install. The shell keeps running, navigates, and the bundle on
// disk is unchanged.
enum class Stage { Check, Install };
struct RefusedRow {
  const char* label;
  Stage stage;
  std::function<void(UpdateRun&)> publish;
  std::string log_part;
  bool signature_passes = false;  // the completion step runs before the failure
};

const std::vector<RefusedRow>& refused_rows() {
  static const std::vector<RefusedRow> rows = {
      {"bad signature", Stage::Install,
       [](UpdateRun& r) {
         std::string sig = r.publish_archive(UpdateRun::release_entries("1.2.0"), "version:1.2.0");
         korvane_test::write_archive(r.dir() / "other.tar.gz", UpdateRun::release_entries("6.6.6"));
         r.server().put(kArchivePath, read_text(r.dir() / "other.tar.gz"), "application/gzip");
         r.publish_manifest("1.2.0", sig);
       },
       "the release signature does not match the downloaded file"},
      {"another key", Stage::Install,
       [](UpdateRun& r) {
         auto other = korvane_test::make_signing_key(r.dir() / "other-key");
         r.publish_manifest("1.2.0",
                            r.publish_archive(UpdateRun::release_entries("1.2.0"), "version:1.2.0", false, true, &other));
       },
       "signed with another key"},
      {"no version in the comment", Stage::Install,
       [](UpdateRun& r) {
         r.publish_manifest("1.2.0", r.publish_archive(UpdateRun::release_entries("1.2.0"), "timestamp:1\tfile:x"));
       },
       "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
       "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."},
      {"signed for another version", Stage::Install,
       [](UpdateRun& r) {
         r.publish_manifest("1.2.1", r.publish_archive(UpdateRun::release_entries("1.2.0"), "version:1.2.0"));
       },
       "The update was signed for version 1.2.0 but the update endpoint announced version 1.2.1. The endpoint "
       "response may have been tampered with to force installing a different release."},
      {"truncated archive", Stage::Install,
       [](UpdateRun& r) {
         korvane_test::write_archive(r.dir() / "full.tar.gz", UpdateRun::release_entries("1.2.0", 100'000));
         const std::string full = read_text(r.dir() / "full.tar.gz");
         std::ofstream(r.dir() / "cut.tar.gz", std::ios::binary) << full.substr(0, full.size() / 2);
         r.publish_manifest("1.2.0", korvane_test::sign_file(r.key(), r.dir() / "cut.tar.gz", "version:1.2.0"));
         r.server().put(kArchivePath, read_text(r.dir() / "cut.tar.gz"), "application/gzip");
       },
       "update archive", true},
      {"download cut short", Stage::Install,
       [](UpdateRun& r) {
         std::string sig = r.publish_archive(UpdateRun::release_entries("1.2.0"), "version:1.2.0");
         const std::string body = read_text(r.dir() / "release.tar.gz");
         r.server().put(kArchivePath, body, "application/gzip", 200, static_cast<long long>(body.size()) + 1000);
         r.publish_manifest("1.2.0", sig);
       },
       "GET " },
      {"not gzip", Stage::Install,
       [](UpdateRun& r) {
         r.publish_manifest("1.2.0",
                            r.publish_archive(UpdateRun::release_entries("1.2.0"), "version:1.2.0", false, false));
       },
       "not gzip-compressed", true},
      {"dot-dot entry", Stage::Install,
       [](UpdateRun& r) { r.publish_with_extra_entries({{"Korvane.app/../../escaped", TarEntry::Type::File, "x"}}); },
       "climbs out", true},
      {"absolute entry", Stage::Install,
       [](UpdateRun& r) {
         auto e = UpdateRun::release_entries("1.2.0");
         e.insert(e.begin(), {(r.dir() / "escaped").string(), TarEntry::Type::File, "x"});
         r.publish_entries(e);
       },
       "absolute name", true},
      {"link out of the bundle", Stage::Install,
       [](UpdateRun& r) {
         r.publish_with_extra_entries({{"Korvane.app/Contents/out", TarEntry::Type::Symlink, "", "../../.."}});
       },
       "link that leaves", true},
      {"a chain of links out of the bundle", Stage::Install,
       [](UpdateRun& r) {
         // Each link stays inside on its own; followed through `up`, `escape` leads three levels
         // above the bundle.
         r.publish_with_extra_entries({{"Korvane.app/d0/", TarEntry::Type::Dir, "", "", 0755},
                                       {"Korvane.app/d0/d1/", TarEntry::Type::Dir, "", "", 0755},
                                       {"Korvane.app/d0/d1/up", TarEntry::Type::Symlink, "", "../.."},
                                       {"Korvane.app/Contents/Resources/escape", TarEntry::Type::Symlink, "",
                                        "../../d0/d1/up/../../../escaped"}});
       },
       "resolves outside the bundle", true},
      {"the executable replaced by a folder", Stage::Install,
       [](UpdateRun& r) {
         r.publish_with_extra_entries({{"Korvane.app/Contents/MacOS/korvane/", TarEntry::Type::Dir, "", "", 0755}});
       },
       "replaces an earlier entry", true},
      {"an executable that cannot be executed", Stage::Install,
       [](UpdateRun& r) {
         auto e = UpdateRun::release_entries("1.2.0");
         e[3].mode = 0644;
         r.publish_entries(e);
       },
       "is no executable regular file", true},
      {"endpoint not https", Stage::Check,
       [](UpdateRun& r) {
         r.publish_release("1.2.0");
         r.env("KORVANE_HEADLESS_UPDATE_ENDPOINTS", "http://127.0.0.1:" + std::to_string(r.server().port()) + kManifestPath);
       },
       "denetim başarısız: The configured updater endpoint must use a secure protocol like `https`."},
      {"self-signed certificate", Stage::Check,
       [](UpdateRun& r) {
         r.publish_release("1.2.0");
         r.env("KORVANE_HEADLESS_UPDATE_CA", std::nullopt);
       },
       "denetim başarısız: GET https://127.0.0.1:"},
      {"not newer", Stage::Check, [](UpdateRun& r) { r.publish_release("1.0.0"); }, "yeni sürüm yok"},
      {"no release for this platform", Stage::Check,
       [](UpdateRun& r) {
         r.server().put(kManifestPath, Json({{"version", "1.2.0"}, {"platforms", {{"darwin-x86_64", {{"url", "x"}, {"signature", "y"}}}}}}).dump());
       },
       std::string("denetim başarısız: the release manifest has no release for ") + kPlatformKey},
  };
  return rows;
}

class RefusedRelease : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RefusedRelease, LeavesTheBundleAndTheShellRunning) {
  const RefusedRow& row = refused_rows()[GetParam()];
  SCOPED_TRACE(row.label);
  {
    UpdateRun run;
    row.publish(run);
    run.dialog_answers({"ok", "ok"});
    run.start();
    if (row.stage == Stage::Check) {
      // No update to offer: the splash stays its 1.2 s.
      ASSERT_TRUE(run.wait_sleep(1200)) << run.stderr_text();
      run.advance(std::chrono::milliseconds(1200));
    }
    ASSERT_TRUE(run.wait_op("navigate")) << run.stderr_text();
    EXPECT_TRUE(run.has_log(row.log_part)) << run.stderr_text();
    auto dialogs = run.dialogs();
    if (row.stage == Stage::Install) {
      EXPECT_TRUE(run.has_log("[korvane] güncelleme: kurulum başarısız: "));
      if (row.signature_passes)
        EXPECT_TRUE(run.has_log("[korvane] güncelleme: indirme tamamlandı, imza doğrulandı, kuruluyor"));
      else
        EXPECT_TRUE(run.no_log("indirme tamamlandı"));
      ASSERT_TRUE(poll_until([&] { return run.dialogs().size() == 2; }));
      dialogs = run.dialogs();
      EXPECT_EQ(dialogs[1]["title"], "Korvane güncellemesi");
      EXPECT_EQ(dialogs[1]["kind"], "error");
      const std::string text = dialogs[1]["text"];
      EXPECT_EQ(text.rfind("Güncelleme kurulamadı: ", 0), 0u) << text;
      EXPECT_TRUE(text.ends_with("\n\nUygulama çalışmaya devam ediyor.")) << text;
      EXPECT_EQ(run.journal_ops("title").back()["title"], "Korvane");
    } else {
      EXPECT_TRUE(dialogs.empty());
    }
    ASSERT_TRUE(run.wait_sleep(k24h));  // the daily loop waits
    EXPECT_EQ(run.close_main_and_wait_exit(), 0) << "the shell ran on until its window closed";
    EXPECT_TRUE(run.journal_ops("restart").empty());
    EXPECT_TRUE(run.bundle_intact());
    EXPECT_FALSE(fs::exists(run.dir() / "escaped"));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, RefusedRelease, ::testing::Range<std::size_t>(0, refused_rows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return row_test_name(refused_rows()[info.param].label);
                         });

TEST(UpdateFlow, VerifyTlsFalseAcceptsASelfSignedUpdateServer) {
  UpdateRun run;
  run.env("KORVANE_HEADLESS_UPDATE_CA", std::nullopt);
  run.publish_release("1.2.0");
  run.scenario("body /api/settings {\"network.verify_tls\":false};serve;ready;wait-stdin");
  run.dialog_answers({"ok"});
  run.start();
  ASSERT_EQ(run.wait_exit(), 0) << run.stderr_text();
  EXPECT_TRUE(run.has_log("[korvane] güncelleme: network.verify_tls kapalı, sertifika doğrulaması yapılmıyor"));
  ASSERT_TRUE(poll_until([&] { return run.restarted(); }));
}

}  // namespace
}  // namespace korvane_e2e
