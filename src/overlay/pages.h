// The page code the overlay server delivers: the tactical map page, the
// script injected into the proxied web map, and the map library both use
// when it is not the site's own.
//
// Used by the overlay server. Texts are built once; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace skelda::overlay {

// The tactical map page, reaching the overlay server at `port` and loading
// map images from `assets_url`.
std::string TacticalMapPage(std::uint16_t port, std::string_view assets_url);
// The injected script wrapped in a script element, reaching the server at `port`.
std::string InjectedScriptTag(std::uint16_t port);

struct PageAsset {
  std::string path;  // exact route
  std::string content_type;
  std::string_view content;
};
// The map library files the tactical map page loads from the server itself.
const std::vector<PageAsset>& PageLibraryAssets();

}  // namespace skelda::overlay
