// Version texts of releases: normalising loose forms ("1.2", "v1.2.3-beta.1")
// and ordering them by semantic-versioning precedence.
//
// Used by the updater (feed and release-host checks) and the release-notes
// cache. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace skelda::updater {

// "v" + major.minor.patch + any pre-release or build suffix, with missing
// numbers filled by "0": "1.2" -> "v1.2.0". Fails on empty texts, more than
// three numbers, a part that is not a decimal integer, or a result that is
// not a valid semantic version (leading zeros, empty identifiers).
core::Result<std::string> NormalizeSemver(std::string_view version);

// True when `version` ("v1.2.3-rc.1+build") is a valid semantic version with a leading "v".
bool IsValidSemver(std::string_view version);

// -1, 0 or +1 as `a` ranks below, equal to or above `b`; build metadata is ignored.
core::Result<int> CompareVersions(std::string_view a, std::string_view b);

}  // namespace skelda::updater
