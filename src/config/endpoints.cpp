/*
 * Builds the one record of outside-service addresses: each field starts from a compile-time macro,
 * then most are replaced by a matching environment variable when it is set and non-empty.
 * FromEnvironment rereads the environment on every call, while Get builds the record once and
 * hands out that same instance afterwards. The overlay port starts at 44444 and takes the
 * environment value only when it is a plain decimal from 0 to 65535.
 */
#include "config/endpoints.h"

#include <cctype>
#include <cstdlib>

namespace skelda::config {

namespace {

// An empty variable counts as unset, so exporting SKELDA_SITE_URL= with no value keeps the build's
// value instead of blanking it.
void Override(std::string& value, const char* variable) {
  const char* set = std::getenv(variable);
  if (set != nullptr && *set != '\0') value = set;
}

// A decimal port from 0 to 65535; anything else leaves `port` as it is.
void OverridePort(std::uint16_t& port, const char* variable) {
  const char* set = std::getenv(variable);
  if (set == nullptr || *set == '\0') return;
  char* end = nullptr;
  const long value = std::strtol(set, &end, 10);
  // The whole text must parse and must start with a digit, which rejects what strtol alone
  // accepts: " 8080", "+80" and "-0" fail, "80x" fails the end check, and "70000" or an overflow
  // clamped to LONG_MAX fails the range.
  if (*end == '\0' && value >= 0 && value <= 65535 && std::isdigit(static_cast<unsigned char>(*set))) {
    port = static_cast<std::uint16_t>(value);
  }
}

}  // namespace

Endpoints Endpoints::FromEnvironment() {
  Endpoints e;
  e.webmap_remote_url = SKELDA_WEBMAP_REMOTE_URL;
  e.webmap_site_url = SKELDA_WEBMAP_SITE_URL;
  e.webmap_assets_url = SKELDA_WEBMAP_ASSETS_URL;
  e.tarkov_tracker_url = SKELDA_TARKOV_TRACKER_URL;
  e.central_party_url = SKELDA_CENTRAL_PARTY_URL;
  e.release_api_url = SKELDA_RELEASE_API_URL;
  e.release_web_url = SKELDA_RELEASE_WEB_URL;
  e.public_ip_url = SKELDA_PUBLIC_IP_URL;
  e.site_url = SKELDA_SITE_URL;
  e.notices_url = SKELDA_NOTICES_URL;
  e.update_feed_url = SKELDA_UPDATE_FEED_URL;
  e.update_public_key = SKELDA_UPDATE_PUBLIC_KEY;
  e.supabase_url = SKELDA_SUPABASE_URL;
  e.supabase_publishable_key = SKELDA_SUPABASE_PUBLISHABLE_KEY;
  // tarkov_tracker_url and update_public_key get no override, so only the build sets them.
  Override(e.webmap_remote_url, "SKELDA_WEBMAP_REMOTE_URL");
  Override(e.webmap_site_url, "SKELDA_WEBMAP_SITE_URL");
  Override(e.webmap_assets_url, "SKELDA_WEBMAP_ASSETS_URL");
  Override(e.central_party_url, "SKELDA_CENTRAL_PARTY_URL");
  Override(e.release_api_url, "SKELDA_RELEASE_API_URL");
  Override(e.release_web_url, "SKELDA_RELEASE_WEB_URL");
  Override(e.public_ip_url, "SKELDA_PUBLIC_IP_URL");
  Override(e.site_url, "SKELDA_SITE_URL");
  Override(e.notices_url, "SKELDA_NOTICES_URL");
  Override(e.update_feed_url, "SKELDA_UPDATE_FEED_URL");
  // The hosted party's project URL and key: build settings that tests point at a local stand-in.
  Override(e.supabase_url, "SKELDA_SUPABASE_URL");
  Override(e.supabase_publishable_key, "SKELDA_SUPABASE_PUBLISHABLE_KEY");
  e.overlay_port = 44444;
  OverridePort(e.overlay_port, "SKELDA_OVERLAY_PORT");
  return e;
}

const Endpoints& Endpoints::Get() {
  static const Endpoints endpoints = FromEnvironment();
  return endpoints;
}

const char* Version() { return SKELDA_VERSION; }

}  // namespace skelda::config
