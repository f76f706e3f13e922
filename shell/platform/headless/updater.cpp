// The test executable's update settings, from its environment (never read by the product):
//   KORVANE_HEADLESS_UPDATE_ENDPOINTS  blank-separated URLs in place of the compiled-in endpoints
//                                      (the https rule still applies)
//   KORVANE_HEADLESS_UPDATE_PUBKEY     a minisign public-key file in place of the compiled-in key
//   KORVANE_HEADLESS_UPDATE_CA         a PEM file of certificates trusted for update traffic

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/updater.h"

namespace platform::backend {
namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

UpdaterOverrides updater_overrides() {
  UpdaterOverrides overrides;
  if (auto endpoints = env("KORVANE_HEADLESS_UPDATE_ENDPOINTS")) {
    std::istringstream words(*endpoints);
    overrides.endpoints.emplace();
    for (std::string url; words >> url;) overrides.endpoints->push_back(url);
  }
  if (auto file = env("KORVANE_HEADLESS_UPDATE_PUBKEY")) {
    std::ifstream in(*file, std::ios::binary);
    // An unreadable file gives an empty key, which the facility refuses like a missing one.
    overrides.pubkey_text = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (auto ca = env("KORVANE_HEADLESS_UPDATE_CA")) overrides.extra_ca_file = std::filesystem::path(*ca);
  return overrides;
}

}  // namespace platform::backend
