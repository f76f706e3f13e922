#include "config/app_context.h"

#include <exception>
#include <stdexcept>

namespace korvane_config {
namespace {

constexpr const char* kVersion = "1.1.2";

// Base64 of the text of our minisign public-key file (key id 785BEF19E112BEDC). Its private
// half signs releases and is kept out of the repository.
constexpr const char* kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNzg1QkVGMTlFMTEyQkVEQwpSV1RjdmhMaEdl"
    "OWJlSmNkeVJCZk1lclR2UEJsNW1oRmI4SzRWT2YvNnYzUlEyeFR2WG0zVHlxOAo=";

WindowSettings main_window_definition() {
  WindowSettings w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Korvane";
  w.width = 1280;
  w.height = 800;
  w.minWidth = 960;
  w.minHeight = 600;
  // setup_shell builds the window itself so that it can attach the download handler.
  w.create = false;
  w.dragDropEnabled = false;
  w.center = true;
  return w;
}

PermissionManifest manifest_for(std::initializer_list<const char*> commands) {
  PermissionManifest m;
  for (const char* c : commands) {
    m.permissions.push_back(std::string("allow-") + c);
    m.permissions.push_back(std::string("deny-") + c);
  }
  return m;
}

}  // namespace

AppContext build_app_context(AssetTable assets) {
  AppContext ctx;

  ShellConfig& c = ctx.config;
  c.appName = "Korvane";
  c.appVersion = kVersion;
  c.appIdentifier = "app.korvane.desktop";
  c.windowDefinitions.push_back(main_window_definition());
  c.freezeObjectPrototype = false;
  c.assetFolder = "ui";
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.bundle.externalBin = {"binaries/korvane-server"};
  c.bundle.minimumMacOSVersion = "10.13";
  c.updater.endpoints = {"https://updates.korvane.app/updates/latest.json",
                         "https://dl.korvane.dev/updates/latest.json"};
  c.updater.pubkey = kUpdaterPubkey;
  c.updater.requireSignedVersion = true;
  c.updater.windows.installMode = "quiet";

  ctx.assets = std::make_unique<const AssetTable>(std::move(assets));
  ctx.default_window_icon = default_window_icon();

  auto version = parse_version(c.appVersion);
  if (!version) throw std::logic_error("the compiled-in version " + c.appVersion + " is not a semantic version");
  ctx.identity.name = "Korvane";
  ctx.identity.version = std::move(*version);
  ctx.identity.description = "Tamamen yerel çalışan, hafif ve veri gizliliği odaklı API istemcisi";
  ctx.identity.package_name = "korvane";

  ctx.permission_manifests = {
      {"core", manifest_for({"navigate", "eval", "set_title", "exit", "restart"})},
      {"child-process", manifest_for({"spawn", "kill"})},
      {"dialogs", manifest_for({"message", "open", "save"})},
      {"updater", manifest_for({"check", "download", "install", "download_and_install"})},
  };
  return ctx;
}

void app_context_thread(AssetTable assets, AppContextSlot& slot) noexcept {
  try {
    slot.context.emplace(build_app_context(std::move(assets)));
  } catch (const std::exception& e) {
    slot.context.reset();
    slot.failure = e.what();
  } catch (...) {
    slot.context.reset();
    slot.failure = "unknown exception";
  }
}

std::optional<std::string> updater_settings_refusal(const UpdaterSettings& settings) {
  if (settings.pubkey.empty()) return std::string("The updater `pubkey` setting is required.");
  if (settings.dangerousInsecureTransportProtocol) return std::nullopt;
  for (const std::string& endpoint : settings.endpoints) {
    // URL schemes are case-insensitive.
    const std::size_t colon = endpoint.find("://");
    std::string scheme = endpoint.substr(0, colon == std::string::npos ? 0 : colon);
    for (char& ch : scheme) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    if (scheme != "https")
      return std::string("The configured updater endpoint must use a secure protocol like `https`.");
  }
  return std::nullopt;
}

const WindowSettings* find_window_definition(const ShellConfig& config, std::string_view label) {
  for (const WindowSettings& w : config.windowDefinitions)
    if (w.label == label) return &w;
  return nullptr;
}

}  // namespace korvane_config
