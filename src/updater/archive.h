// Update archives: which file a release archive must hold for this platform,
// and taking that executable out of a downloaded ZIP (libzip behind this header).
//
// Used by the Updater. Pure functions over files; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace skelda::updater {

// What a release for one platform looks like.
struct ExecutableSpec {
  std::string kind;            // "Windows" or "Linux", as named in error texts
  std::string asset_suffix;    // "-Windows-x64.zip": the feed's archive is "Skelda-<version>" + this
  std::string entry_name;      // the executable's exact name at the archive's root
  std::string magic;           // the bytes the executable starts with
  std::string release_host_asset;  // the release host's archive name ("Halden_windows_amd64.zip")

  static ExecutableSpec Windows();
  static ExecutableSpec Linux();
  static ExecutableSpec ForThisPlatform();

  // "Skelda-1.4.0-Windows-x64.zip".
  std::string AssetName(std::string_view version) const;
  // Whether an entry of a release-host archive (any folder) is this platform's executable.
  bool IsReleaseHostExecutable(std::string_view entry_name) const;
};

// Archive entry limits.
inline constexpr std::uint64_t kMaxExecutableBytes = 134217728;

// The signed path's rule: exactly one root entry named `spec.entry_name`, at
// most 128 MiB, starting with `spec.magic`. Answers its bytes.
core::Result<std::string> SkeldaExecutable(const std::string& archive_path, const ExecutableSpec& spec);

// The release-host path's rule: the first entry (in any folder) that is this
// platform's executable, copied into a new file "update-exe-*" in `temp_dir`.
// Answers that file's path.
core::Result<std::string> ExtractReleaseHostExecutable(const std::string& archive_path, const ExecutableSpec& spec,
                                                       const std::string& temp_dir);

}  // namespace skelda::updater
