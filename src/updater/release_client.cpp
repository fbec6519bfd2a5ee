/*
 * Talks to a release host's REST API and turns its JSON into HostRelease and ReleaseNote values.
 * Every request gets a fixed time-out, an Accept header and a redirect hook bound to its own URL,
 * and its body is read through FetchCapped with a size cap. List fetches one page of releases, and
 * Latest and Get then choose from it using the channel and version rules in LatestFromList and
 * GetFromList. GetReleaseNotes fetches one tag's release and checks its status, size and UTF-8
 * before handing the body to ParseNote, which requires the answer to match the requested tag and
 * the configured web origin. Failures are described in a NotesFetchError that the caller supplies.
 */
#include "updater/release_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <charconv>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

#include "core/strings.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "updater/http_fetch.h"
#include "updater/version.h"

namespace skelda::updater {

namespace {

// Percent-encodes every byte except ASCII letters, digits and -._~+, so owner, repo and tag text
// cannot add path separators or query marks; "a/b" becomes "a%2Fb". Each byte is read as unsigned
// char so that isalnum gets a valid value for non-ASCII input.
std::string PathSegment(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string StripSlash(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// A missing or null field leaves `out` as it was, so the caller's default survives. Only a present
// value of the wrong JSON type is an error, and Flag below follows the same rule.
core::Status Text(const core::Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return core::Status::Ok();
  if (!it->is_string()) return core::Error(fmt::format("field {} is not a string", key));
  out = it->get<std::string>();
  return core::Status::Ok();
}

core::Status Flag(const core::Json& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return core::Status::Ok();
  if (!it->is_boolean()) return core::Error(fmt::format("field {} is not a boolean", key));
  out = it->get<bool>();
  return core::Status::Ok();
}

// The value is read as text first, so a non-string gives Text's type error. An absent, null or
// empty string leaves `out` unset, and any other text must parse as RFC 3339.
core::Status Moment(const core::Json& object, const char* key, std::optional<core::Time>& out) {
  std::string text;
  if (auto s = Text(object, key, text); !s.ok()) return s;
  if (text.empty()) return core::Status::Ok();
  out = core::ParseRFC3339(text);
  if (!out) return core::Error(fmt::format("field {} is not an RFC 3339 time", key));
  return core::Status::Ok();
}

// The first bad field ends decoding with its error, so one malformed asset fails the whole
// release. A missing or null "assets" gives an empty list, and an asset without "size" keeps 0.
core::Result<HostRelease> DecodeRelease(const core::Json& json) {
  if (!json.is_object()) return core::Error("release is not an object");
  HostRelease r;
  // Each key is paired with a pointer into `r`, so one loop fills all four text fields.
  for (auto [key, field] : {std::pair{"tag_name", &r.tag_name}, {"name", &r.name}, {"body", &r.body},
                            {"html_url", &r.html_url}}) {
    if (auto s = Text(json, key, *field); !s.ok()) return s.error();
  }
  if (auto s = Flag(json, "draft", r.draft); !s.ok()) return s.error();
  if (auto s = Flag(json, "prerelease", r.prerelease); !s.ok()) return s.error();
  if (auto s = Moment(json, "published_at", r.published_at); !s.ok()) return s.error();
  if (auto assets = json.find("assets"); assets != json.end() && !assets->is_null()) {
    if (!assets->is_array()) return core::Error("field assets is not a list");
    for (const auto& a : *assets) {
      if (!a.is_object()) return core::Error("asset is not an object");
      ReleaseAsset asset;
      if (auto s = Text(a, "name", asset.name); !s.ok()) return s.error();
      if (auto s = Text(a, "browser_download_url", asset.browser_download_url); !s.ok()) return s.error();
      if (auto size = a.find("size"); size != a.end() && !size->is_null()) {
        if (!size->is_number_integer()) return core::Error("field size is not an integer");
        asset.size = size->get<std::int64_t>();
      }
      r.assets.push_back(std::move(asset));
    }
  }
  return r;
}

// An HTTP date in IMF-fixdate, RFC 850 or asctime form (always GMT).
std::optional<core::Time> ParseHttpDate(const std::string& text) {
  // The three forms are tried in order. The classic locale keeps day and month names in English
  // whatever the global locale is. A form counts only if the whole text is consumed (peek at EOF),
  // so trailing text sends the parse on to the next form.
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    in >> std::get_time(&tm, format);
    if (in.fail() || in.peek() != std::char_traits<char>::eof()) continue;
    if (auto at = core::FromCivilUTC(tm)) return at;
  }
  return std::nullopt;
}

std::optional<std::int64_t> WholeNumber(const std::string& text) {
  // Only a non-empty run of ASCII digits gets through, so signs, spaces and "+5" are refused
  // before from_chars; from_chars then refuses values that overflow int64.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Keys are the camelCase names that ReleaseNoteFromJson reads back. A missing published time is
// written as JSON null.
core::Json ToJson(const ReleaseNote& note) {
  return core::Json{{"tag", note.tag},
                    {"name", note.name},
                    {"body", note.body},
                    {"publishedAt", note.published_at ? core::Json(core::FormatRFC3339NanoUTC(*note.published_at)) : core::Json()},
                    {"releaseUrl", note.release_url},
                    {"fetchedAt", core::FormatRFC3339NanoUTC(note.fetched_at)}};
}

core::Result<ReleaseNote> ReleaseNoteFromJson(const core::Json& json) {
  if (!json.is_object()) return core::Error("note is not an object");
  ReleaseNote note;
  for (auto [key, field] : {std::pair{"tag", &note.tag}, {"name", &note.name}, {"body", &note.body},
                            {"releaseUrl", &note.release_url}}) {
    if (auto s = Text(json, key, *field); !s.ok()) return s.error();
  }
  if (auto s = Moment(json, "publishedAt", note.published_at); !s.ok()) return s.error();
  std::optional<core::Time> fetched;
  // An absent, null or empty fetchedAt leaves fetched_at at its default value, which ValidateNote
  // in the cache later rejects.
  if (auto s = Moment(json, "fetchedAt", fetched); !s.ok()) return s.error();
  if (fetched) note.fetched_at = *fetched;
  return note;
}

// A not_found error ignores status_code and cause.
std::string NotesFetchError::Text() const {
  if (not_found) return "published release not found";
  return fmt::format("release notes fetch failed (status {}): {}", status_code, cause);
}

// Trims spaces, drops one leading 'v' and puts one back, so "1.2.3", "v1.2.3" and " v1.2.3 " all
// give "v1.2.3". Dots are counted only before any '+' or '-' suffix: "v1.2.3-rc.1+b.2" is cut to
// "v1.2.3" and counts two dots, while "v1.2" fails.
core::Result<std::string> NoteTag(std::string_view version) {
  std::string text(core::TrimSpace(version));
  if (!text.empty() && text[0] == 'v') text.erase(0, 1);
  text = "v" + text;
  std::string_view core_part = text;
  core_part = core_part.substr(0, core_part.find('+'));
  core_part = core_part.substr(0, core_part.find('-'));
  if (!IsValidSemver(text) || std::count(core_part.begin(), core_part.end(), '.') != 2) {
    return core::Error("release notes require a full semantic version");
  }
  return text;
}

std::optional<core::Time> NotesRetryAt(const net::HttpClientResponse& response, core::Time now) {
  std::optional<core::Time> retry;
  const std::string after(core::TrimSpace(response.Header("retry-after")));
  // Whole seconds inside the bound are added to now without overflowing. If the header is not such
  // a number, it is tried as an HTTP date, which is kept only when it is later than now. "0" and
  // negative values fit neither case and give no time.
  if (auto seconds = WholeNumber(after); seconds && *seconds >= 1 && *seconds <= 9223372036LL) {
    retry = core::AddSaturating(now, std::chrono::seconds(*seconds));
  } else if (auto date = ParseHttpDate(after); date && *date > now) {
    retry = *date;
  }
  // When the remaining quota is exactly "0", the reset epoch second is used if it is in the future
  // and later than the Retry-After time. For example, Retry-After "60" gives now+60s, and a reset
  // 120s ahead then replaces it.
  if (core::TrimSpace(response.Header("x-ratelimit-remaining")) == "0") {
    auto reset = WholeNumber(std::string(core::TrimSpace(response.Header("x-ratelimit-reset"))));
    if (reset && *reset <= 253402300799LL) {
      const core::Time at = core::FromUnixSeconds(*reset);
      if (at > now && (!retry || at > *retry)) retry = at;
    }
  }
  return retry;
}

// Drafts are skipped. Pre-releases are skipped only for the exact channel "stable", so any other
// channel string keeps them. Tags that NormalizeSemver rejects are skipped too.
core::Result<HostRelease> LatestFromList(const std::vector<HostRelease>& releases, const std::string& channel) {
  const HostRelease* best = nullptr;
  for (const auto& release : releases) {
    if (release.draft || (channel == "stable" && release.prerelease)) continue;
    if (!NormalizeSemver(release.tag_name).ok()) continue;
    if (best == nullptr) {
      best = &release;
      continue;
    }
    auto order = CompareVersions(release.tag_name, best->tag_name);
    if (!order.ok()) continue;
    // Between equal versions a full release replaces a pre-release. Otherwise the earliest of
    // equal versions in list order stays, and a candidate whose comparison fails is passed over.
    if (*order > 0 || (*order == 0 && best->prerelease && !release.prerelease)) best = &release;
  }
  if (best == nullptr) return core::Error("no matching release found");
  return *best;
}

// The wanted version is checked before the search. Tags that fail normalisation never match, and
// the first match in list order wins.
core::Result<HostRelease> GetFromList(const std::vector<HostRelease>& releases, const std::string& version) {
  auto wanted = NormalizeSemver(version);
  if (!wanted.ok()) return core::Wrap(fmt::format("invalid version \"{}\"", version), wanted.error());
  for (const auto& release : releases) {
    if (release.draft) continue;
    auto tag = NormalizeSemver(release.tag_name);
    if (tag.ok() && *tag == *wanted) return release;
  }
  return core::Error("no matching release found: " + version);
}

// The pointer refers into release.assets, so it is valid only while that release and its asset
// list are unchanged.
const ReleaseAsset* PickUpdaterAsset(const HostRelease& release, const std::string& name) {
  for (const auto& asset : release.assets) {
    if (asset.name == name) return &asset;
  }
  return nullptr;
}

// Stripping trailing slashes here lets List, GetReleaseNotes and NotesURL join paths with a single
// "/".
ReleaseClient::ReleaseClient(ReleaseHost host, core::Clock& clock) : host_(std::move(host)), clock_(clock) {
  host_.api_base = StripSlash(host_.api_base);
  host_.web_origin = StripSlash(host_.web_origin);
}

net::HttpClientRequest ReleaseClient::Request(const std::string& url) const {
  net::HttpClientRequest request;
  request.url = url;
  request.timeout = std::chrono::seconds(30);
  request.headers = {{"Accept", "application/vnd.github+json"}};
  request.max_redirects = 100;
  // The hook is built from this request's own URL, so any redirect is judged against the origin of
  // that request.
  request.redirect_hook = SameOriginRedirect(url);
  return request;
}

// Only the first page (per_page=100) is requested, so older releases beyond it are never seen. An
// oversized body is an error before the status is even checked.
core::Result<std::vector<HostRelease>> ReleaseClient::List(const std::shared_ptr<core::Context>& ctx) const {
  auto request = Request(fmt::format("{}/repos/{}/{}/releases?per_page=100", host_.api_base, PathSegment(host_.owner),
                                     PathSegment(host_.repo)));
  auto fetched = FetchCapped(request, kMaxReleaseResponseBytes, ctx);
  if (!fetched.ok()) return core::Wrap("fetch releases", fetched.error());
  if (fetched->oversized) return core::Error("fetch releases: response too large");
  if (fetched->response.status != 200) {
    return core::Error(fmt::format("fetch releases: unexpected status {}: {}", fetched->response.status,
                                   fetched->body.substr(0, 512)));
  }
  // Parsing with exceptions turned off gives a discarded value for invalid JSON instead of
  // throwing, and that value is caught on the next line.
  core::Json list = core::Json::parse(fetched->body, nullptr, false);
  if (list.is_discarded() || !list.is_array()) return core::Error("decode releases: not a list of releases");
  std::vector<HostRelease> releases;
  for (const auto& item : list) {
    auto release = DecodeRelease(item);
    // One undecodable item fails the whole list.
    if (!release.ok()) return core::Wrap("decode releases", release.error());
    releases.push_back(std::move(release).value());
  }
  return releases;
}

core::Result<HostRelease> ReleaseClient::Latest(const std::string& channel,
                                                const std::shared_ptr<core::Context>& ctx) const {
  auto releases = List(ctx);
  if (!releases.ok()) return releases.error();
  return LatestFromList(*releases, channel);
}

core::Result<HostRelease> ReleaseClient::Get(const std::string& version,
                                             const std::shared_ptr<core::Context>& ctx) const {
  // The version is checked before List, so a bad version fails without any network request.
  if (auto wanted = NormalizeSemver(version); !wanted.ok()) {
    return core::Wrap(fmt::format("invalid version \"{}\"", version), wanted.error());
  }
  auto releases = List(ctx);
  if (!releases.ok()) return releases.error();
  return GetFromList(*releases, version);
}

std::string ReleaseClient::NotesURL(const std::string& tag) const {
  // Only the tag is percent-encoded, while owner and repo are used exactly as stored. Tag "v1.2.3"
  // gives "<web_origin>/<owner>/<repo>/releases/tag/v1.2.3".
  std::string url = fmt::format("{}/{}/{}/releases", host_.web_origin, host_.owner, host_.repo);
  if (!tag.empty()) url += "/tag/" + PathSegment(tag);
  return url;
}

// The release must name exactly the requested tag, carry a "draft" field that is false, and have a
// "body" key, where null counts as empty. html_url must be https, on the same host and port as
// web_origin, with no userinfo, query or fragment, and its path must be exactly
// /owner/repo/releases/tag/<tag>.
core::Result<ReleaseNote> ReleaseClient::ParseNote(std::string_view body, const std::string& tag) const {
  core::Json json = core::Json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return core::Error("decode release: not a release object");
  std::string tag_name, name, html_url;
  for (auto [key, field] : {std::pair{"tag_name", &tag_name}, {"name", &name}, {"html_url", &html_url}}) {
    if (auto s = Text(json, key, *field); !s.ok()) return core::Wrap("decode release", s.error());
  }
  std::optional<core::Time> published;
  if (auto s = Moment(json, "published_at", published); !s.ok()) return core::Wrap("decode release", s.error());
  auto draft = json.find("draft");
  auto raw_body = json.find("body");
  // A draft field of the wrong type gets its own decode error before the combined mismatch check
  // runs.
  if (draft != json.end() && !draft->is_null() && !draft->is_boolean()) {
    return core::Error("decode release: field draft is not a boolean");
  }
  if (tag_name != tag || draft == json.end() || !draft->is_boolean() || draft->get<bool>() ||
      raw_body == json.end()) {
    return core::Error("incomplete or mismatched published release");
  }
  auto url = boost::urls::parse_uri(html_url);
  auto web = boost::urls::parse_uri(host_.web_origin);
  if (!url || !web || core::AsciiLower(url->scheme()) != "https" || url->encoded_host_and_port() != web->encoded_host_and_port() ||
      url->has_userinfo() || url->has_query() || url->has_fragment() ||
      url->path() != fmt::format("/{}/{}/releases/tag/{}", host_.owner, host_.repo, tag)) {
    return core::Error("mismatched release URL");
  }
  if (!raw_body->is_null() && !raw_body->is_string()) return core::Error("decode release body: not a text");
  std::string text = raw_body->is_null() ? std::string() : raw_body->get<std::string>();
  if (text.size() > kMaxNoteBodyBytes) return core::Error("release note body exceeds size limit");
  ReleaseNote note;
  note.tag = tag;
  note.name = name;
  note.body = std::move(text);
  note.published_at = published;
  // The stored URL is rebuilt by NotesURL rather than copied from html_url, so it always has the
  // form that the cache's ValidateNote expects.
  note.release_url = NotesURL(tag);
  note.fetched_at = clock_.Now();
  return note;
}

// `failure` is written on every failure path, so it must not be null. The tag must already be
// canonical: "1.2.3" differs from NoteTag's "v1.2.3" and is refused with status 0, before any
// request is made.
core::Result<ReleaseNote> ReleaseClient::GetReleaseNotes(const std::shared_ptr<core::Context>& ctx,
                                                         const std::string& tag, NotesFetchError* failure) const {
  auto fail = [&](int status, std::string cause, std::optional<core::Time> retry = std::nullopt) {
    failure->status_code = status;
    failure->cause = std::move(cause);
    failure->retry_at = retry;
    return core::Error(failure->Text());
  };
  auto canonical = NoteTag(tag);
  if (!canonical.ok() || *canonical != tag) return fail(0, "invalid exact release tag");
  auto request = Request(fmt::format("{}/repos/{}/{}/releases/tags/{}", host_.api_base, PathSegment(host_.owner),
                                     PathSegment(host_.repo), PathSegment(tag)));
  auto fetched = FetchCapped(request, kMaxReleaseResponseBytes, ctx);
  // A transport error has no response, so its status is recorded as 0.
  if (!fetched.ok()) return fail(0, fetched.error().message());
  const int status = fetched->response.status;
  if (status == 200) {
    // The body must fit the cap and be valid UTF-8, which is checked by SanitizeUtf8 leaving it
    // unchanged.
    if (fetched->oversized || core::SanitizeUtf8(fetched->body) != fetched->body) {
      return fail(status, "invalid release response size or encoding");
    }
    auto note = ParseNote(fetched->body, tag);
    if (!note.ok()) return fail(status, note.error().message());
    return note;
  }
  // Only these two statuses carry a retry time, taken from the response headers.
  if (status == 403 || status == 429) {
    return fail(status, "unexpected HTTP status", NotesRetryAt(fetched->response, clock_.Now()));
  }
  if (status == 404) {
    // not_found is set and cause stays empty, because Text ignores cause for a 404.
    failure->not_found = true;
    failure->status_code = 404;
    return core::Error(failure->Text());
  }
  return fail(status, "unexpected HTTP status");
}

}  // namespace skelda::updater
