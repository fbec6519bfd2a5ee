/*
 * Builds the overlay's page texts by filling port and asset-URL placeholders into the embedded
 * HTML and script, and lists the embedded map library files with their routes and content types.
 */
#include "overlay/pages.h"

namespace skelda::overlay {

extern const std::string_view kTacticalMapHtml;
extern const std::string_view kInjectedJs;
extern const std::string_view kLeafletJs;
extern const std::string_view kLeafletCss;

namespace {

std::string ReplaceAll(std::string text, std::string_view placeholder, std::string_view value) {
  // The search resumes after the inserted value, so a value that itself contains the placeholder
  // is not replaced again and the loop ends.
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

std::string WithoutTrailingSlash(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

std::string TacticalMapPage(std::uint16_t port, std::string_view assets_url) {
  std::string page = ReplaceAll(std::string(kTacticalMapHtml), "__SKELDA_OVERLAY_PORT__", std::to_string(port));
  return ReplaceAll(std::move(page), "__SKELDA_ASSETS_URL__", WithoutTrailingSlash(assets_url));
}

std::string InjectedScriptTag(std::uint16_t port) {
  return "<script>" + ReplaceAll(std::string(kInjectedJs), "__SKELDA_OVERLAY_PORT__", std::to_string(port)) +
         "</script>";
}

const std::vector<PageAsset>& PageLibraryAssets() {
  // The list is built once on the first call, and each content is a view of an embedded constant.
  static const std::vector<PageAsset> assets = {
      {"/halden/lib/leaflet.js", "text/javascript; charset=utf-8", kLeafletJs},
      {"/halden/lib/leaflet.css", "text/css; charset=utf-8", kLeafletCss},
  };
  return assets;
}

}  // namespace skelda::overlay
