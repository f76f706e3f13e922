// The updater facility: release manifests from the configured HTTPS endpoints, the download of
// a release with its progress, minisign verification against the configured public key, the
// signed-version rule, the install into the running bundle and the restart.
//
// Settings come from the compiled-in configuration (`UpdaterSettings`); a backend may replace
// the endpoints, the public key and the trusted certificates (the headless test executable
// does, from its environment; the product does not).
//
// Threads: the facility is stateless and every call may come from any thread except the main
// one (they block on the network). Records and builders are plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http.h"
#include "platform/result.h"

namespace platform {

class App;

// The manifest's key for this platform's release.
inline constexpr const char* UPDATE_PLATFORM_KEY = "linux-x86_64";

// Applied to the settings of every HTTP client the facility builds (manifest and download).
using ClientHook = std::function<HttpSettings(HttpSettings)>;

// What a built updater works with; shared, read-only, by the updater and its records.
struct UpdaterConfig {
  std::vector<std::string> endpoints;   // tried in order
  std::string pubkey_text;              // the text of a minisign public-key file
  bool require_signed_version = true;
  bool allow_downgrades = false;
  std::string current_version;          // the running application's version
  HttpSettings http;                    // timeout, proxy, extra trusted certificates
  ClientHook client_hook;               // may be empty
  std::filesystem::path executable;     // the running executable; its bundle is replaced
};

// An available release. The shell reads the first five fields; the rest is what the download
// needs, taken over from the check.
struct UpdateRecord {
  std::string current_version;
  std::string version;
  std::optional<std::string> notes;
  std::string download_url;
  nlohmann::json raw_json;  // the whole release manifest

  std::string signature;  // the text of the release's .minisig file
  std::shared_ptr<const UpdaterConfig> config;
};

// Called for every body chunk of the download: its length and, when the response announced it,
// the total length.
using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  explicit Updater(std::shared_ptr<const UpdaterConfig> config) : config_(std::move(config)) {}

  // Asks the endpoints in order for the release manifest; an endpoint that cannot be reached or
  // answers no JSON gives way to the next. Nothing when the release is not newer than the
  // running version. Fails with the last endpoint's error, or when the manifest has no valid
  // version or no release for UPDATE_PLATFORM_KEY.
  [[nodiscard]] Result<std::optional<UpdateRecord>> check() const;

  const UpdaterConfig& config() const { return *config_; }

 private:
  std::shared_ptr<const UpdaterConfig> config_;
};

// What a release manifest says against `config`'s running version: nothing when the release is
// not newer (or older with downgrades allowed), else the record. Fails when the manifest has no
// valid "version", no release for UPDATE_PLATFORM_KEY, or a release without its "url" or
// "signature" string. Any thread.
[[nodiscard]] Result<std::optional<UpdateRecord>> read_release_manifest(
    const std::shared_ptr<const UpdaterConfig>& config, nlohmann::json manifest);

// Preset from the compiled-in settings by UpdaterFacility::builder.
class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(UpdaterConfig preset, std::optional<std::string> settings_refusal)
      : config_(std::move(preset)), refusal_(std::move(settings_refusal)) {}

  UpdaterBuilder& timeout(std::chrono::milliseconds timeout);
  // Manifest requests and downloads go through this proxy (http, https or socks URL).
  UpdaterBuilder& proxy(std::string url);
  // Replaces any hook set before.
  UpdaterBuilder& client_hook(ClientHook hook);
  // Fails with the settings' refusal ("The updater `pubkey` setting is required.", "The
  // configured updater endpoint must use a secure protocol like `https`.").
  [[nodiscard]] Result<Updater> build() const;

 private:
  UpdaterConfig config_;
  std::optional<std::string> refusal_;
};

// Downloads `record`'s archive to a private temporary file, calling `on_chunk` for each chunk
// as it is written and hashed, verifies the minisign signature (key id, signature, trusted
// comment) and the signed-version rule, then calls `on_complete` and installs the archive into
// the running bundle. On any failure the bundle is unchanged. The temporary file is removed on
// every path. Peak memory does not grow with the size of the release.
[[nodiscard]] Result<void> download_and_install(const UpdateRecord& record, const ChunkCallback& on_chunk,
                                                const std::function<void()>& on_complete);

// The facility registered with the application.
class UpdaterFacility {
 public:
  // A builder preset from the compiled-in updater settings (and the backend's replacements).
  [[nodiscard]] UpdaterBuilder builder(const App& app) const;
  // Ends the application through the normal exit path and starts the installed bundle's
  // executable (the path `record` was checked for) with the same environment.
  [[noreturn]] void restart(const App& app, const UpdateRecord& record) const;
};

namespace backend {
// What a backend puts in place of compiled-in updater settings; unset fields keep them.
struct UpdaterOverrides {
  std::optional<std::vector<std::string>> endpoints;
  std::optional<std::string> pubkey_text;  // the text of a minisign public-key file
  std::optional<std::filesystem::path> extra_ca_file;  // PEM certificates trusted in addition
};
UpdaterOverrides updater_overrides();
}  // namespace backend

}  // namespace platform
