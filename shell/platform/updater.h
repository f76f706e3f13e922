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

#include "platform/build_target.h"
#include "platform/http.h"
#include "platform/result.h"

namespace platform {

class App;

// The largest release archive a download takes: one announced larger is refused before its body
// is written, one sent larger is stopped at the limit.
inline constexpr std::uint64_t UPDATE_ARCHIVE_MAX_BYTES = std::uint64_t{2} << 30;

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

// An available release: the fields of the manifest the shell and the download use, each taken
// out of the parsed document on its own; nothing else of the document is kept.
struct UpdateRecord {
  std::string current_version;
  std::string version;
  std::optional<std::string> notes;
  std::string download_url;
  // The manifest's "minimumVersion" when it is a string (whether it parses is the flow's
  // question).
  std::optional<std::string> minimum_version;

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
  // answers no JSON (or JSON nested deeper than JSON_MAX_DEPTH) gives way to the next. Nothing when the release is not newer than the
  // running version. Fails with the last endpoint's error, or when the manifest has no valid
  // version or no release for UPDATE_PLATFORM_KEY.
  [[nodiscard]] Result<std::optional<UpdateRecord>> check() const;

  const UpdaterConfig& config() const { return *config_; }

 private:
  std::shared_ptr<const UpdaterConfig> config_;
};

// The one reader of a release manifest: what it says against `config`'s running version.
// Nothing when the release is not newer (or older with downgrades allowed), else the record.
// Fails when the manifest is no object or has no valid "version", no "platforms" object with a
// release for UPDATE_PLATFORM_KEY, a release without its "url" or "signature" string, or a "url"
// that is not an http or https URL.
// Members it does not read are ignored; "notes" and "minimumVersion" of another type count as
// absent. Any thread.
[[nodiscard]] Result<std::optional<UpdateRecord>> read_release_manifest(
    const std::shared_ptr<const UpdaterConfig>& config, const nlohmann::json& manifest);

// As above for the text of a manifest, parsed with the depth limit of parse_json_limited.
[[nodiscard]] Result<std::optional<UpdateRecord>> read_release_manifest(
    const std::shared_ptr<const UpdaterConfig>& config, std::string_view text);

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
// every path. Peak memory does not grow with the size of the release; the disk it takes is
// bounded by UPDATE_ARCHIVE_MAX_BYTES.
[[nodiscard]] Result<void> download_and_install(const UpdateRecord& record, const ChunkCallback& on_chunk,
                                                const std::function<void()>& on_complete);

// Removes what an interrupted install of an ended process left beside the bundle of
// `executable` and in the temporary folder (remove_install_leftovers). Called once at start,
// before any install of this process.
void remove_update_leftovers(const std::filesystem::path& executable);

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
// What the executable puts in place of compiled-in updater settings; unset fields keep them. The
// product (product/) puts nothing; the test executable (headless/) reads its environment.
struct UpdaterOverrides {
  std::optional<std::vector<std::string>> endpoints;
  std::optional<std::string> pubkey_text;  // the text of a minisign public-key file
  std::optional<std::filesystem::path> extra_ca_file;  // PEM certificates trusted in addition
};
UpdaterOverrides updater_overrides();
}  // namespace backend

}  // namespace platform
