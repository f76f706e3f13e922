// The shared harness of the update tests: a headless shell run with its own loopback HTTPS
// update server and a signing key made for the run, and the helpers that publish releases
// (archives written and signed at test time) and read what the shell made of them.
#pragma once

#include <algorithm>
#include <cctype>
#include <random>

#include "../../platform/build_target.h"
#include "../common/release_kit.h"
#include "harness.h"
#include "update_server.h"

namespace korvane_e2e {

// This build's key in the release manifest, as the shell derives it.
inline const char* const kPlatformKey = platform::UPDATE_PLATFORM_KEY;

using korvane_test::TarEntry;

inline constexpr const char* kManifestPath = "/updates/latest.json";
inline constexpr const char* kArchivePath = "/releases/Korvane.app.tar.gz";
inline constexpr long long k24h = 86'400'000;

// A shell run with its own update server and signing key; the shell trusts both.
class UpdateRun : public ShellRun {
 public:
  UpdateRun() : server_(dir() / "update-server"), key_(korvane_test::make_signing_key(dir() / "keys")) {
    virtual_clock();
    env("KORVANE_HEADLESS_UPDATE_ENDPOINTS", server_.url(kManifestPath));
    env("KORVANE_HEADLESS_UPDATE_PUBKEY", key_.public_file.string());
    env("KORVANE_HEADLESS_UPDATE_CA", server_.ca_file().string());
    scenario("serve;ready-token t0k;wait-stdin");
  }

  UpdateServer& server() { return server_; }
  const korvane_test::SigningKey& key() const { return key_; }

  // The entries of a release whose executable records that it ran, with which environment.
  static std::vector<TarEntry> release_entries(const std::string& version, std::size_t blob_size = 0) {
    auto entries = korvane_test::bundle_entries(version);
    entries[3].content = "#!/bin/sh\nprintf '%s\\n' \"" + version +
                         "\" \"$HOME\" \"$KORVANE_HEADLESS_JOURNAL\" > \"$HOME/restarted.txt\"\n";
    if (blob_size > 0) {
      std::mt19937 random(7);
      std::string blob(blob_size, '\0');
      for (char& c : blob) c = static_cast<char>(random());
      entries.push_back({"Korvane.app/Contents/Resources/blob", TarEntry::Type::File, blob});
    }
    return entries;
  }

  // Writes, signs and serves an archive; returns the .minisig text.
  std::string publish_archive(const std::vector<TarEntry>& entries, const std::string& comment, bool legacy = false,
                              bool gzip = true, const korvane_test::SigningKey* signer = nullptr) {
    const fs::path file = dir() / "release.tar.gz";
    korvane_test::write_archive(file, entries, gzip);
    const std::string signature = korvane_test::sign_file(signer ? *signer : key_, file, comment, legacy);
    server_.put(kArchivePath, read_text(file), "application/gzip");
    return signature;
  }

  void publish_manifest(const std::string& version, const std::string& signature, Json extra = Json::object()) {
    Json manifest = {{"version", version},
                     {"pub_date", "2026-12-17T10:00:00Z"},
                     {"platforms", {{kPlatformKey, {{"url", server_.url(kArchivePath)}, {"signature", signature}}}}}};
    for (auto& [k, v] : extra.items()) manifest[k] = v;
    server_.put(kManifestPath, manifest.dump());
  }

  // `entries` as the archive of release 1.2.0, signed for it, and the manifest that announces it.
  void publish_entries(const std::vector<TarEntry>& entries) {
    publish_manifest("1.2.0", publish_archive(entries, "version:1.2.0"));
  }
  // Release 1.2.0 as publish_entries makes it: a whole bundle, then `extra`.
  void publish_with_extra_entries(const std::vector<TarEntry>& extra) {
    auto entries = release_entries("1.2.0");
    entries.insert(entries.end(), extra.begin(), extra.end());
    publish_entries(entries);
  }

  // A whole valid release of `version`, signed for it.
  void publish_release(const std::string& version, Json extra = Json::object(), std::size_t blob_size = 0) {
    publish_manifest(version,
                     publish_archive(release_entries(version, blob_size), "timestamp:1\tfile:Korvane.app.tar.gz\tversion:" + version),
                     std::move(extra));
  }

  bool has_log(const std::string& line) const {
    return poll_until([&] {
      auto lines = log_lines();
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(line) != std::string::npos; });
    });
  }
  bool has_log_ending(const std::string& end) const {
    return poll_until([&] {
      auto lines = log_lines();
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(end); });
    });
  }
  bool no_log(const std::string& part) const {
    auto lines = log_lines();
    return std::none_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  std::vector<Json> dialogs() const { return journal_ops("dialog"); }
  bool restarted() const { return fs::exists(home() / "restarted.txt"); }
  // The bundle as the shell started it: the headless executable, untouched.
  bool bundle_intact() const {
    return fs::exists(macos_dir() / "korvane-server") && !fs::exists(bundle() / "Contents/Resources/version.txt") &&
           std::count_if(fs::directory_iterator(dir()), fs::directory_iterator(),
                         [](const auto& e) { return e.path().filename().string().rfind(".Korvane.app", 0) == 0; }) == 0;
  }

 private:
  UpdateServer server_;
  korvane_test::SigningKey key_;
};

inline std::vector<std::string> eval_scripts(const ShellRun& run) {
  std::vector<std::string> out;
  for (const auto& r : run.journal_ops("eval")) out.push_back(r["script"]);
  return out;
}

// A parameterised row's test name: the letters and digits of its label (gtest takes no others).
inline std::string row_test_name(const std::string& label) {
  std::string name;
  for (char c : label)
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  return name;
}

}  // namespace korvane_e2e
