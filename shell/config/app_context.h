// The configuration compiled into the shell. Nothing here is read from a file at run time
// and nothing changes after `build_app_context` returns: the window framework keeps the
// context behind a shared handle, and every thread may read it without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/asset_table.h"
#include "config/semver.h"

namespace korvane_config {

// The keys of one window definition, named as in the window definition format. An unset
// optional is a key that is absent from the definition; the framework then applies its
// own default. The defaults below are the values the "main" definition uses unless
// `build_app_context` sets them otherwise.
struct WindowSettings {
  enum class TitleBarStyle { Visible, Transparent, Overlay };
  enum class ScrollBarStyle { Default, FluentOverlay };
  enum class Theme { Light, Dark };
  struct Position { double x = 0; double y = 0; };

  std::string label;
  std::string url;  // a path inside the app's own assets ("index.html"), not an address
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> minWidth;
  std::optional<double> minHeight;
  std::optional<double> maxWidth;
  std::optional<double> maxHeight;
  std::optional<double> x;
  std::optional<double> y;
  bool create = true;
  bool dragDropEnabled = true;
  bool center = false;

  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool focusable = true;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool allowLinkPreview = true;
  bool generalAutofillEnabled = true;

  bool fullscreen = false;
  bool transparent = false;
  bool maximized = false;
  bool alwaysOnBottom = false;
  bool alwaysOnTop = false;
  bool visibleOnAllWorkspaces = false;
  bool contentProtected = false;
  bool skipTaskbar = false;
  bool noRedirectionBitmap = false;
  bool hiddenTitle = false;
  bool acceptFirstMouse = false;
  bool incognito = false;
  bool zoomHotkeysEnabled = false;
  bool browserExtensionsEnabled = false;
  bool useHttpsScheme = false;
  bool javascriptDisabled = false;
  bool disableInputAccessoryView = false;
  bool limitNavigationsToAppBoundDomains = false;

  std::optional<double> preventOverflow;  // margin in pixels
  std::optional<Position> trafficLightPosition;
  std::optional<std::string> windowEffects;
  std::optional<std::string> userAgent;
  std::optional<std::string> windowClassname;
  std::optional<std::string> tabbingIdentifier;
  std::optional<std::string> additionalBrowserArgs;
  std::optional<std::string> parent;  // label of the parent window
  std::optional<std::string> proxyUrl;
  std::optional<std::string> dataDirectory;
  std::optional<std::string> dataStoreIdentifier;
  std::optional<std::string> backgroundColor;
  std::optional<Theme> theme;  // unset: follow the system appearance
  std::optional<bool> devtools;  // unset: the framework's build default
  std::optional<std::string> backgroundThrottling;
  std::optional<std::string> activityName;
  std::optional<std::string> createdByActivityName;
  std::optional<std::string> requestedBySceneIdentifier;

  TitleBarStyle titleBarStyle = TitleBarStyle::Visible;
  ScrollBarStyle scrollBarStyle = ScrollBarStyle::Default;
};

// Settings of the updater facility, named as in its settings format.
struct UpdaterSettings {
  struct Windows { std::string installMode; };

  std::vector<std::string> endpoints;  // tried in order
  std::string pubkey;  // base64 of the text of a minisign public-key file
  bool requireSignedVersion = false;
  Windows windows;
  bool dangerousInsecureTransportProtocol = false;
  bool dangerousAcceptInvalidCerts = false;
  bool dangerousAcceptInvalidHostnames = false;
  bool allowDowngrades = false;
  std::vector<std::string> installerArgs;
};

// The checks the updater facility makes on its settings when it starts: `pubkey` is required,
// and every endpoint must use https unless `dangerousInsecureTransportProtocol` is set.
// Returns the refusal text, or nothing when the settings are usable.
[[nodiscard]] std::optional<std::string> updater_settings_refusal(const UpdaterSettings& settings);

// Packaging settings; only the bundling step and the child-process facility read them.
struct BundleSettings {
  std::vector<std::string> icons;
  std::vector<std::string> externalBin;  // "binaries/korvane-server"
  std::string minimumMacOSVersion;
};

// The bundle identifier of the application's earlier identity (distributed as Dravo.app).
// The shell removes the folders the system kept under it; it is never the current
// `appIdentifier`.
inline constexpr std::string_view kEarlierAppIdentifier = "app.dravo.desktop";

struct ShellConfig {
  std::string appName;
  std::string appVersion;
  std::string appIdentifier;
  std::vector<WindowSettings> windowDefinitions;
  std::optional<std::string> contentSecurityPolicy;
  bool freezeObjectPrototype = false;
  std::vector<std::string> grantedCapabilities;
  std::string assetFolder;
  BundleSettings bundle;
  UpdaterSettings updater;
};

struct AppIdentity {
  std::string name;
  Version version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// An RGBA image, 8 bits per channel, rows top to bottom. The pixels are borrowed from the
// executable's read-only data.
struct Icon {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What could be granted for one facility: its default permission set and an allow- and a
// deny- permission per command. Descriptive only: the shell grants none of them.
struct PermissionManifest {
  std::vector<std::string> default_permissions;
  std::vector<std::string> permissions;
};

struct AppContext {
  ShellConfig config;
  std::unique_ptr<const AssetTable> assets;  // owned by the context, never null once built
  Icon default_window_icon;
  AppIdentity identity;
  std::map<std::string, PermissionManifest> permission_manifests;
};

// Builds the complete context from the compiled-in constants, taking over `assets`.
// Throws std::logic_error if a compiled-in constant is malformed (the version text), which
// `app_context_thread` turns into a failure; std::bad_alloc when memory runs out.
[[nodiscard]] AppContext build_app_context(AssetTable assets);

// Where the context thread leaves its outcome for `run_shell`, which reads it after joining
// that thread (the join orders the accesses; no lock).
struct AppContextSlot {
  std::optional<AppContext> context;  // set on success
  std::string failure;                // what went wrong, when `context` is empty
};

// Body of the thread that builds the context. Never throws: any failure is left in
// `slot.failure` and `slot.context` stays empty.
void app_context_thread(AssetTable assets, AppContextSlot& slot) noexcept;

// The first definition in `config.windowDefinitions` whose label equals `label` exactly
// (letter case counts). Null when there is none. Borrowed from `config`.
[[nodiscard]] const WindowSettings* find_window_definition(const ShellConfig& config,
                                                           std::string_view label);

// The 32 x 32 RGBA default window icon (4,096 bytes): the product's mark in white on a
// rounded square of the accent red #d00000.
[[nodiscard]] Icon default_window_icon();

}  // namespace korvane_config
