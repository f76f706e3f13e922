// The app-owned URI scheme: the pages of the compiled-in asset table, as every backend serves
// them to its web view.

#include <string>

#include "platform/core.h"

namespace platform {

std::string asset_url(std::string_view definition_url) {
  if (definition_url.find("://") != std::string_view::npos) return std::string(definition_url);
  while (!definition_url.empty() && definition_url.front() == '/') definition_url.remove_prefix(1);
  return std::string(kAssetScheme) + "://localhost/" + std::string(definition_url);
}

std::optional<ServedAsset> serve_asset(const AppCore& core, std::string_view uri) {
  const std::string prefix = std::string(kAssetScheme) + "://localhost";
  if (uri.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view path = uri.substr(prefix.size());
  path = path.substr(0, path.find_first_of("?#"));
  if (!core.context || !core.context->assets) return std::nullopt;
  auto bytes = core.context->assets->get(path);
  if (!bytes) return std::nullopt;
  std::string mime = "application/octet-stream";
  if (path.ends_with(".html")) mime = "text/html";
  return ServedAsset{std::move(*bytes), std::move(mime)};
}

}  // namespace platform
