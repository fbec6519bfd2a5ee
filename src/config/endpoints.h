// Endpoints: the addresses of every outside service, in one record.
//
// Each is a build setting with a neutral placeholder default; the run-time
// ones can be overridden by an environment variable SKELDA_<NAME> so tests
// point the program at local stand-ins. The update verification key is
// fixed at build time. Get() reads the environment once; thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace skelda::config {

struct Endpoints {
  std::string webmap_remote_url;   // SKELDA_WEBMAP_REMOTE_URL (ws:// or wss://)
  std::string webmap_site_url;     // SKELDA_WEBMAP_SITE_URL
  std::string webmap_assets_url;   // SKELDA_WEBMAP_ASSETS_URL
  std::string tarkov_tracker_url;  // default of Config::tarkov_tracker_url
  std::string central_party_url;   // SKELDA_CENTRAL_PARTY_URL
  std::string release_api_url;     // SKELDA_RELEASE_API_URL
  std::string release_web_url;     // SKELDA_RELEASE_WEB_URL
  std::string public_ip_url;       // SKELDA_PUBLIC_IP_URL
  std::string site_url;            // SKELDA_SITE_URL
  std::string notices_url;         // SKELDA_NOTICES_URL
  std::string update_feed_url;     // SKELDA_UPDATE_FEED_URL
  std::string update_public_key;   // build time only
  std::string supabase_url;        // build time only
  std::string supabase_publishable_key;  // build time only
  // The overlay server's loopback port: 44444 in the build's values,
  // SKELDA_OVERLAY_PORT when that names a port; 0 picks a free one.
  std::uint16_t overlay_port = 0;

  // The build's values with the environment overrides applied (read once).
  static const Endpoints& Get();
  // The build's values with the current environment's overrides, read now.
  static Endpoints FromEnvironment();
};

// The build's version string ("0.1.7").
const char* Version();

}  // namespace skelda::config
