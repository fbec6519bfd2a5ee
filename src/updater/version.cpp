/*
 * Normalises loose release version texts into the strict "vMAJOR.MINOR.PATCH[-pre][+build]" form,
 * checks that form, and ranks two versions. CompareVersions runs both inputs through
 * NormalizeSemver, which pads missing numbers and then validates with IsValidSemver. Only then
 * does Parse slice the valid text into views, so Parse checks nothing itself. Numbers are compared
 * as digit strings, so values of any size are ordered without integer conversion, and build
 * metadata is cut off before any comparison.
 */
#include "updater/version.h"

#include <fmt/format.h>

#include <vector>

namespace skelda::updater {

namespace {

// Empty text is not a number, so an empty major, minor or patch is rejected; only ASCII digits
// count, with no sign.
bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Keeps empty pieces: "1..2" gives "1", "", "2" and "" gives one empty piece, so callers can
// reject empty identifiers and demand exactly three numbers. The views point into `text`, which
// must outlive them.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

bool IsNumericIdentifier(std::string_view id) { return AllDigits(id); }

bool ValidIdentifiers(std::string_view text, bool numeric_no_leading_zero) {
  for (auto id : Split(text, '.')) {
    if (id.empty()) return false;
    for (char c : id) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    // Leading zeros are refused only in all-digit pre-release identifiers ("01" fails, "0a"
    // passes); build identifiers are checked with false and may keep them.
    if (numeric_no_leading_zero && IsNumericIdentifier(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

struct Parsed {
  std::string_view numbers[3];
  std::string_view prerelease;  // without "-"
};

// `version` with its leading "v", already known valid.
Parsed Parse(std::string_view version) {
  Parsed p;
  std::string_view rest = version.substr(1);
  // The build is cut before the pre-release so a "-" inside build metadata is not taken as the
  // pre-release start.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) rest = rest.substr(0, plus);
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    p.prerelease = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
  }
  auto numbers = Split(rest, '.');
  // Indexing without a size check relies on the input being validated, which guarantees exactly
  // three pieces.
  for (int i = 0; i < 3; ++i) p.numbers[i] = numbers[i];
  return p;
}

int CompareNumeric(std::string_view a, std::string_view b) {
  // Valid numbers have no leading zeros, so a longer digit string is larger and equal lengths
  // compare as text: "10" against "9" gives 1 from length alone.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int ComparePrerelease(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 0;
  // A version without a pre-release ranks above one with it: v1.0.0 > v1.0.0-rc.
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  auto left = Split(a, '.'), right = Split(b, '.');
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    bool ln = IsNumericIdentifier(left[i]), rn = IsNumericIdentifier(right[i]);
    int c = 0;
    if (ln && rn) {
      c = CompareNumeric(left[i], right[i]);
    } else if (ln != rn) {
      // A numeric identifier ranks below an alphanumeric one.
      c = ln ? -1 : 1;
    } else {
      int raw = left[i].compare(right[i]);
      c = raw < 0 ? -1 : (raw > 0 ? 1 : 0);
    }
    if (c != 0) return c;
  }
  if (left.size() == right.size()) return 0;
  // With all shared identifiers equal, the longer list ranks higher: "alpha" < "alpha.1".
  return left.size() < right.size() ? -1 : 1;
}

}  // namespace

bool IsValidSemver(std::string_view version) {
  if (version.size() < 2 || version[0] != 'v') return false;
  std::string_view rest = version.substr(1);
  std::string_view build, prerelease;
  bool has_build = false, has_prerelease = false;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    has_build = true;
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    prerelease = rest.substr(dash + 1);
    has_prerelease = true;
    rest = rest.substr(0, dash);
  }
  auto numbers = Split(rest, '.');
  if (numbers.size() != 3) return false;
  for (auto n : numbers) {
    if (!AllDigits(n) || (n.size() > 1 && n[0] == '0')) return false;
  }
  if (has_prerelease && !ValidIdentifiers(prerelease, true)) return false;
  if (has_build && !ValidIdentifiers(build, false)) return false;
  return true;
}

core::Result<std::string> NormalizeSemver(std::string_view version) {
  auto begin = version.find_first_not_of(" \t\r\n\v\f");
  if (begin == std::string_view::npos) return core::Error("empty version");
  auto end = version.find_last_not_of(" \t\r\n\v\f");
  std::string text(version.substr(begin, end - begin + 1));
  // A missing "v" is added, so "1.2" becomes "v1.2".
  if (text[0] != 'v') text = "v" + text;
  std::string_view body = std::string_view(text).substr(1);
  std::string suffix;
  if (auto cut = body.find_first_of("-+"); cut != std::string_view::npos) {
    suffix = std::string(body.substr(cut));
    body = body.substr(0, cut);
  }
  auto parts = Split(body, '.');
  if (parts.size() > 3) return core::Error(fmt::format("invalid version format: {}", text));
  std::vector<std::string> filled(parts.begin(), parts.end());
  while (filled.size() < 3) filled.push_back("0");
  for (const auto& part : filled) {
    if (!AllDigits(part)) {
      return core::Error(fmt::format("invalid version component in {}: parsing \"{}\": invalid syntax", text, part));
    }
  }
  std::string result = fmt::format("v{}.{}.{}{}", filled[0], filled[1], filled[2], suffix);
  // This catches what the earlier steps let through, such as leading zeros in numbers or bad
  // suffix identifiers.
  if (!IsValidSemver(result)) return core::Error(fmt::format("invalid semver: {}", result));
  return result;
}

core::Result<int> CompareVersions(std::string_view a, std::string_view b) {
  auto left = NormalizeSemver(a);
  if (!left.ok()) return core::Wrap("invalid version v1", left.error());
  auto right = NormalizeSemver(b);
  if (!right.ok()) return core::Wrap("invalid version v2", right.error());
  Parsed l = Parse(*left), r = Parse(*right);
  for (int i = 0; i < 3; ++i) {
    // Numbers decide first and the pre-release only breaks a tie: v1.2.3-rc against v1.2.4 gives
    // -1 at the patch.
    if (int c = CompareNumeric(l.numbers[i], r.numbers[i]); c != 0) return c;
  }
  return ComparePrerelease(l.prerelease, r.prerelease);
}

}  // namespace skelda::updater
