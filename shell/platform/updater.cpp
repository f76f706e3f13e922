#include "platform/updater.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/app_context.h"
#include "config/semver.h"
#include "platform/app.h"
#include "platform/bundle_install.h"
#include "platform/minisign.h"
#include "platform/os.h"
#include "platform/tree_walk.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"

namespace platform {
namespace {

// The executable inside the bundle, relative to the bundle: what an installed release must hold
// and what the restart starts.
const std::filesystem::path kBundleExecutable = "Contents/MacOS/korvane";

// The download's private folder in the temporary folder: "korvane-update-<pid>-XXXXXX".
constexpr std::string_view kDownloadFolderPrefix = "korvane-update-";

Result<std::string> decode_base64_text(const std::string& b64) {
  if (sodium_init() < 0) return Error{"libsodium cannot be initialised"};
  std::string out(b64.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(), "\n\r ",
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return Error{"the updater `pubkey` setting is not valid base64"};
  out.resize(len);
  return out;
}

Result<HttpClient> client_for(const UpdaterConfig& config) {
  HttpSettings settings = config.http;
  if (config.client_hook) settings = config.client_hook(std::move(settings));
  return HttpClient::create(std::move(settings));
}

std::optional<std::string> string_field(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool has_http_scheme(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.size() < scheme.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < scheme.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(url[i])) == scheme[i];
    if (same) return true;
  }
  return false;
}

}  // namespace

Result<std::optional<UpdateRecord>> read_release_manifest(const std::shared_ptr<const UpdaterConfig>& config,
                                                          const nlohmann::json& manifest) {
  std::optional<std::string> version = string_field(manifest, "version");
  std::optional<korvane_config::Version> announced;
  if (version) announced = korvane_config::parse_version(*version);
  if (!announced) return Error{"the release manifest holds no valid \"version\""};
  auto current = korvane_config::parse_version(config->current_version);
  if (!current) return Error{"the running version " + config->current_version + " is not a semantic version"};
  const auto order = korvane_config::compare_versions(*announced, *current);
  if (order == std::strong_ordering::equal || (order == std::strong_ordering::less && !config->allow_downgrades))
    return std::optional<UpdateRecord>();

  const nlohmann::json* release = nullptr;
  if (auto platforms = manifest.find("platforms"); platforms != manifest.end() && platforms->is_object())
    if (auto it = platforms->find(UPDATE_PLATFORM_KEY); it != platforms->end()) release = &*it;
  if (release == nullptr) return Error{std::string("the release manifest has no release for ") + UPDATE_PLATFORM_KEY};
  std::optional<std::string> url = string_field(*release, "url");
  std::optional<std::string> signature = string_field(*release, "signature");
  if (!url || !signature)
    return Error{std::string("the release for ") + UPDATE_PLATFORM_KEY + " lacks its \"url\" or \"signature\""};
  // Anything else libcurl would still guess a scheme for ("user:pw@host/…" as http), and the
  // masking of every logged text finds a URL's password only after "://".
  if (!has_http_scheme(*url))
    return Error{std::string("the release for ") + UPDATE_PLATFORM_KEY + " has no http or https \"url\""};

  UpdateRecord record;
  record.current_version = config->current_version;
  record.version = std::move(*version);
  record.notes = string_field(manifest, "notes");
  record.download_url = std::move(*url);
  record.minimum_version = string_field(manifest, "minimumVersion");
  record.signature = std::move(*signature);
  record.config = config;
  return std::optional<UpdateRecord>(std::move(record));
}

Result<std::optional<UpdateRecord>> read_release_manifest(const std::shared_ptr<const UpdaterConfig>& config,
                                                          std::string_view text) {
  Result<nlohmann::json> manifest = parse_json_limited(text);
  if (!manifest.ok()) return manifest.error();
  return read_release_manifest(config, manifest.value());
}

namespace {

// A folder of its own in the temporary folder (mode 0700), removed with its content at scope exit.
class PrivateTempDir {
 public:
  ~PrivateTempDir() {
    if (path_.empty()) return;
    (void)remove_tree(path_);
  }
  Result<void> create() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return Error{"temporary folder: " + ec.message()};
    std::string tmpl = (base / (std::string(kDownloadFolderPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) return Error{"create " + tmpl + ": " + std::strerror(errno)};
    path_ = tmpl;
    return {};
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

// ---- Updater ----

Result<std::optional<UpdateRecord>> Updater::check() const {
  std::optional<Error> last;
  for (const std::string& endpoint : config_->endpoints) {
    auto client = client_for(*config_);
    if (!client.ok()) return client.error();
    auto response = client.value().send(client.value().get(endpoint));
    if (!response.ok()) {
      last = response.error();
      continue;
    }
    auto manifest = response.value().json();
    if (!manifest.ok()) {
      last = Error{"the release manifest of " + endpoint + " is no JSON: " + manifest.error().text};
      continue;
    }
    return read_release_manifest(config_, manifest.value());
  }
  if (last) return *last;
  return Error{"no updater endpoint is configured"};
}

// ---- UpdaterBuilder ----

UpdaterBuilder& UpdaterBuilder::timeout(std::chrono::milliseconds timeout) {
  config_.http.timeout = timeout;
  return *this;
}

UpdaterBuilder& UpdaterBuilder::proxy(std::string url) {
  config_.http.proxy = std::move(url);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::client_hook(ClientHook hook) {
  config_.client_hook = std::move(hook);
  return *this;
}

Result<Updater> UpdaterBuilder::build() const {
  if (refusal_) return Error{*refusal_};
  return Updater(std::make_shared<const UpdaterConfig>(config_));
}

// ---- download and install ----

Result<void> download_and_install(const UpdateRecord& record, const ChunkCallback& on_chunk,
                                  const std::function<void()>& on_complete) {
  if (!record.config) return Error{"the update record carries no updater settings"};
  const UpdaterConfig& config = *record.config;
  auto key = minisign::parse_public_key(config.pubkey_text);
  if (!key.ok()) return key.error();
  auto signature = minisign::parse_signature(record.signature);
  if (!signature.ok()) return signature.error();

  PrivateTempDir dir;
  if (auto created = dir.create(); !created.ok()) return created.error();
  const std::filesystem::path file = dir.path() / "release.tar.gz";
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Error{"create " + file.string() + ": " + std::strerror(errno)};

  // Each chunk goes to disk and into the hash as it arrives; nothing of the body is kept.
  minisign::Verifier verifier(key.value(), signature.value());
  std::optional<Error> write_error;
  std::uint64_t received = 0;
  auto client = client_for(config);
  if (!client.ok()) return client.error();
  const auto refuse_size = [&] {
    write_error = Error{"the release archive is larger than the limit of " +
                        std::to_string(UPDATE_ARCHIVE_MAX_BYTES / (1024 * 1024)) + " MiB"};
    return false;
  };
  auto fetched = client.value().download(
      client.value().get(record.download_url),
      [&](const char* data, std::size_t size, std::optional<std::uint64_t> total) {
        received += size;
        if (received > UPDATE_ARCHIVE_MAX_BYTES || (total && *total > UPDATE_ARCHIVE_MAX_BYTES)) return refuse_size();
        if (const int failed = write_all(fd.get(), std::string_view(data, size)); failed != 0) {
          write_error = Error{"write " + file.string() + ": " + std::strerror(failed)};
          return false;
        }
        verifier.update(data, size);
        if (on_chunk) on_chunk(size, total);
        return true;
      },
      // Refused when its headers announce it, not when (or whether) its bytes come.
      [&](std::uint64_t announced) { return announced <= UPDATE_ARCHIVE_MAX_BYTES || refuse_size(); });
  const int closed = ::close(fd.release());
  if (write_error) return *write_error;
  if (!fetched.ok()) return fetched.error();
  if (closed != 0) return Error{"close " + file.string() + ": " + std::strerror(errno)};

  auto comment = verifier.finish(file);
  if (!comment.ok()) return comment.error();
  if (auto refusal = korvane_config::signed_version_refusal(comment.value(), record.version,
                                                            config.require_signed_version))
    return Error{*refusal};
  if (on_complete) on_complete();
  return install_bundle_archive(file, bundle_of_executable(config.executable), kBundleExecutable);
}

// ---- UpdaterFacility ----

void remove_update_leftovers(const std::filesystem::path& executable) {
  if (!executable.empty()) {
    const std::filesystem::path bundle = bundle_of_executable(executable);
    const std::string name = bundle.filename().string();
    remove_install_leftovers(bundle.parent_path(), {"." + name + ".new-", "." + name + ".old-"});
  }
  std::error_code ec;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (!ec) remove_install_leftovers(temp, {std::string(kDownloadFolderPrefix)});
}

UpdaterBuilder UpdaterFacility::builder(const App& app) const {
  const korvane_config::ShellConfig& shell = app.context().config;
  korvane_config::UpdaterSettings settings = shell.updater;
  backend::UpdaterOverrides overrides = backend::updater_overrides();
  if (overrides.endpoints) settings.endpoints = *overrides.endpoints;
  if (overrides.pubkey_text) settings.pubkey = *overrides.pubkey_text;  // text, not base64

  UpdaterConfig config;
  config.endpoints = settings.endpoints;
  config.require_signed_version = settings.requireSignedVersion;
  config.allow_downgrades = settings.allowDowngrades;
  config.current_version = shell.appVersion;
  if (overrides.extra_ca_file) config.http.ca_file = *overrides.extra_ca_file;
  if (auto exe = os::executable_path(); exe.ok()) config.executable = exe.value();  // else empty

  std::optional<std::string> refusal = korvane_config::updater_settings_refusal(settings);
  if (!refusal) {
    if (overrides.pubkey_text) {
      config.pubkey_text = *overrides.pubkey_text;
    } else {
      auto text = decode_base64_text(settings.pubkey);
      if (text.ok()) config.pubkey_text = text.value();
      else refusal = text.error().text;
    }
  }
  return UpdaterBuilder(std::move(config), std::move(refusal));
}

void UpdaterFacility::restart(const App& app, const UpdateRecord& record) const {
  // The bundle now holds the new release; its executable is started, not the file this process
  // was started from (moved aside and removed by the install).
  std::filesystem::path executable;
  if (record.config && !record.config->executable.empty())
    executable = bundle_of_executable(record.config->executable) / kBundleExecutable;
  app.restart(std::move(executable));
}

}  // namespace platform
