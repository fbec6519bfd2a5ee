/*
 * Runs the overlay's loopback HTTP server, which holds the shared overlay state, the connected
 * page sockets and the cookie consent, each group behind its own mutex. Route registers the
 * endpoints. A WebSocket endpoint and an upgrade fallback send a fullState snapshot when a page
 * connects and pass incoming frames to waypoint handling. Local JSON endpoints serve the state,
 * remote-ID capture and cookie consent, and every other request is reverse-proxied to the site on
 * the shared task pool. Start fills in the port, map page and injected script after listening, so
 * origin checks and rewritten pages depend on it. Stop cancels upstream requests, stops the HTTP
 * server and then waits for the proxy tasks.
 */
#include "overlay/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include "core/context.h"
#include "core/strings.h"
#include "core/task_pool.h"
#include "core/wait_group.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "overlay/pages.h"
#include "overlay/rules.h"
#include "platform/file_system.h"
#include "platform/fs.h"
#include "shell/page_origin.h"

namespace skelda::overlay {

namespace {

// Largest WebSocket frame accepted from a page; both socket handler sets are given this limit.
constexpr std::size_t kMaxPageMessageBytes = 4096;
// A page larger than this is not rewritten: it is answered as a proxy error.
constexpr std::size_t kMaxHtmlBytes = 32u << 20;
// Limits only connecting upstream; the whole exchange, streaming included, may last up to
// kProxyTimeout, one hour.
constexpr auto kProxyConnectTimeout = std::chrono::seconds(15);
constexpr auto kProxyTimeout = std::chrono::hours(1);
// Sent on the consent endpoint's answer and on every rewritten HTML page once consent is known.
// Max-Age 31536000 seconds is 365 days, and SameSite=None with Partitioned lets the cookie be set
// while the site is framed.
constexpr const char* kConsentCookie =
    "CookieConsent=true; Path=/; Max-Age=31536000; Secure; SameSite=None; Partitioned";

// False both when the file is absent and when the existence check fails, so a consent file that
// cannot be checked counts as no consent.
bool FileExists(const std::string& path) {
  auto exists = platform::DefaultFileSystem().Exists(path);
  return exists.ok() && *exists;
}

// Plain-text body with a trailing newline, used for every refusal in this file.
net::HttpResponse PlainError(int status, const std::string& message) {
  return net::HttpResponse::Text(status, message + "\n");
}

// Hop-by-hop headers, and those the Connection header names.
std::set<std::string> HopByHop(const std::string& connection_header) {
  std::set<std::string> names = {"connection", "proxy-connection", "keep-alive", "proxy-authenticate",
                                 "proxy-authorization", "te", "trailer", "transfer-encoding", "upgrade"};
  // Splits the Connection value on commas, trims spaces and tabs, lower-cases each token and adds
  // it, skipping blank tokens. For example, "Keep-Alive, X-Foo" adds "keep-alive" (already
  // present) and "x-foo".
  std::size_t start = 0;
  // The <= lets a token after a trailing comma be visited, and then skipped as blank; an empty
  // header runs once with an empty token.
  while (start <= connection_header.size()) {
    auto comma = connection_header.find(',', start);
    std::string token = connection_header.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    auto b = token.find_first_not_of(" \t");
    auto e = token.find_last_not_of(" \t");
    if (b != std::string::npos) names.insert(core::AsciiLower(token.substr(b, e - b + 1)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

// A non-finite number cannot be written as JSON; the message is refused whole.
bool AllFinite(const core::Json& value) {
  // Only floats can be non-finite; integers, strings, booleans and null always pass.
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  // Arrays and objects are walked recursively, so one NaN deep inside fails the whole message.
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (!AllFinite(item)) return false;
    }
  }
  return true;
}

}  // namespace

// Empty means the consent file is not kept, and Impl then remembers consent only for this run.
std::string DefaultConsentFile() {
  auto base = platform::UserConfigDir();
  if (!base.ok() || base->empty()) return {};
  return platform::Utf8Path(platform::NativePath(*base) / "Halden" / "cookie-consent-accepted");
}

// Everything the server owns. It is held by shared_ptr so that route handlers can capture weak
// pointers and answer 503 once it is gone, while proxy tasks keep it alive with strong references
// until they end.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  using Socket = std::shared_ptr<net::ServerWebSocket>;

  // If the site URL does not parse, have_site stays false and every proxied request fails with
  // 502. Consent is read once here, from the file's mere existence.
  Impl(ServerOptions o, core::Logger& l) : options(std::move(o)), logger(l) {
    have_site = SiteAddress::Parse(options.site_url, &site);
    cookies_accepted = !options.consent_file.empty() && FileExists(options.consent_file);
  }

  ServerOptions options;
  core::Logger& logger;
  SiteAddress site;
  bool have_site = false;
  std::shared_ptr<net::HttpServer> http;
  // Known once listening; the handlers read them under pages_mu.
  mutable std::mutex pages_mu;
  // Zero until Start has listened; the socket origin check and the frame policy read it through
  // Port().
  std::uint16_t port = 0;
  std::string map_page;         // the tactical map page, addresses filled in at Start
  std::string injected_script;  // <script>…</script>

  std::uint16_t Port() const {
    std::lock_guard lock(pages_mu);
    return port;
  }
  std::string MapPage() const {
    std::lock_guard lock(pages_mu);
    return map_page;
  }
  std::string InjectedScript() const {
    std::lock_guard lock(pages_mu);
    return injected_script;
  }

  // Handlers insert and erase sockets under a unique lock; broadcasts only copy the set under a
  // shared lock.
  mutable std::shared_mutex clients_mu;
  std::set<Socket> clients;

  // Guards the map, positions, shared waypoints and the waypoint callback, so
  // HandleWaypointMessage reads party state and callback together.
  mutable std::shared_mutex state_mu;
  std::string current_map;
  std::string self_remote_id;
  std::optional<PartyPosition> self_position;
  std::map<std::string, PartyPosition> party_positions;
  SharedWaypointState shared_waypoints;
  std::function<void(const WaypointAction&)> on_waypoint_action;

  std::mutex callback_mu;
  std::function<void(const std::string&)> on_remote_id_captured;

  mutable std::mutex consent_mu;
  bool cookies_accepted = false;

  // Stop cancels this context to abort every upstream request in flight. Each proxy task holds a
  // scope on proxy_tasks so that Stop can wait for all of them.
  std::shared_ptr<core::Context> proxy_ctx = core::Context::Create();
  std::shared_ptr<core::WaitGroup> proxy_tasks = std::make_shared<core::WaitGroup>();
  std::mutex lifecycle_mu;
  // Each of Start and Stop acts once. A Stop before any Start sets stopped, so that server can
  // never start.
  bool started = false;
  bool stopped = false;

  // ---- state ---------------------------------------------------------------

  core::Json Snapshot() const {
    // Built under a shared lock. partyPositions is an object keyed by remote ID, and selfPosition
    // is null until a selfPosition message arrives or after SetSelfRemoteID drops it.
    std::shared_lock lock(state_mu);
    core::Json party = core::Json::object();
    for (const auto& [id, position] : party_positions) party[id] = ToJson(position);
    return core::Json{{"currentMap", current_map},
                      {"selfRemoteId", self_remote_id},
                      {"selfPosition", self_position ? ToJson(*self_position) : core::Json(nullptr)},
                      {"partyPositions", std::move(party)},
                      {"sharedWaypoints", ToJson(shared_waypoints)}};
  }

  // Requires an object with a non-empty string remoteId. Other fields keep their defaults when
  // missing or of the wrong type, and last_update is the time of arrival, not a value from the
  // message.
  static std::optional<PartyPosition> PositionFrom(const core::Json& data) {
    if (!data.is_object()) return std::nullopt;
    auto id = data.find("remoteId");
    if (id == data.end() || !id->is_string() || id->get<std::string>().empty()) return std::nullopt;
    PartyPosition p;
    p.remote_id = id->get<std::string>();
    p.last_update = std::chrono::system_clock::now();
    if (auto it = data.find("displayName"); it != data.end() && it->is_string()) p.display_name = it->get<std::string>();
    if (auto it = data.find("map"); it != data.end() && it->is_string()) p.map = it->get<std::string>();
    if (auto it = data.find("position"); it != data.end() && it->is_object()) p.position = *it;
    if (auto it = data.find("rotation"); it != data.end() && it->is_number()) p.rotation = it->get<double>();
    return p;
  }

  // Copies what broadcast messages say into stored state, so later snapshots and fullState
  // messages agree with them. Unknown types and malformed payloads change nothing, though
  // Broadcast still sends them.
  void UpdateStateFromMessage(const core::Json& message) {
    if (!message.is_object()) return;
    auto type_it = message.find("type");
    if (type_it == message.end() || !type_it->is_string()) return;
    const std::string& type = type_it->get_ref<const std::string&>();
    // data is copied, or is null when absent. mapChange reads its map from the top level, not from
    // data.
    const core::Json data = message.contains("data") ? message["data"] : core::Json(nullptr);
    if (type == "mapChange") {
      auto map = message.find("map");
      // An empty or non-string map is ignored, so the previous map stays.
      if (map != message.end() && map->is_string() && !map->get<std::string>().empty()) {
        std::unique_lock lock(state_mu);
        current_map = map->get<std::string>();
      }
    } else if (type == "selfPosition" || type == "partyPosition") {
      auto position = PositionFrom(data);
      if (!position) return;
      std::unique_lock lock(state_mu);
      // selfPosition also sets the own remote ID from the message; partyPosition replaces any
      // earlier entry for the same ID.
      if (type == "selfPosition") {
        self_remote_id = position->remote_id;
        self_position = std::move(position);
      } else {
        party_positions[position->remote_id] = std::move(*position);
      }
    } else if (type == "partyMemberLeft") {
      if (!data.is_object()) return;
      auto id = data.find("remoteId");
      if (id == data.end() || !id->is_string() || id->get<std::string>().empty()) return;
      std::unique_lock lock(state_mu);
      party_positions.erase(id->get<std::string>());
    }
  }

  // Serializes once and sends the same text to every connected socket; on any serialization
  // failure nothing is sent and the error is logged.
  void BroadcastRaw(const core::Json& message) {
    std::string text;
    if (!AllFinite(message)) {
      logger.Error("Failed to marshal overlay message: json: unsupported value: a non-finite number");
      return;
    }
    try {
      // error_handler_t::replace substitutes invalid UTF-8 instead of throwing on it; the catch
      // covers any other dump failure.
      text = message.dump(-1, ' ', false, core::Json::error_handler_t::replace);
    } catch (const std::exception& e) {
      logger.Error(fmt::format("Failed to marshal overlay message: {}", e.what()));
      return;
    }
    // The sockets are copied out so that sending happens without clients_mu held; a socket that
    // closes meanwhile just gets one more send attempt.
    std::vector<Socket> targets;
    {
      std::shared_lock lock(clients_mu);
      targets.assign(clients.begin(), clients.end());
    }
    for (const auto& client : targets) client->Send(text);
  }

  // The result goes to every page, not only the one that asked, tagged with the request ID.
  void SendResult(const std::string& request_id, const std::string& error) {
    BroadcastRaw(core::Json{{"type", "waypointActionResult"}, {"requestId", request_id}, {"error", error}});
  }

  // ---- WebSocket -------------------------------------------------------------

  net::WebSocketHandlers PageSocketHandlers() {
    std::weak_ptr<Impl> weak = weak_from_this();
    net::WebSocketHandlers handlers;
    handlers.max_message_bytes = kMaxPageMessageBytes;
    // Runs before the upgrade: nullopt accepts it and a response refuses it. The allowed origins
    // depend on the site and on the port, which Start sets.
    handlers.check = [weak](const net::HttpRequest& request) -> std::optional<net::HttpResponse> {
      auto self = weak.lock();
      if (!self) return PlainError(503, "service unavailable");
      const std::string origin = request.Header("origin");
      if (AllowedOverlayOrigin(origin, self->site, self->Port())) return std::nullopt;
      self->logger.Error(fmt::format(
          "Failed to upgrade overlay connection: websocket: request origin not allowed by Upgrader.CheckOrigin"));
      return PlainError(403, "Forbidden");
    };
    handlers.on_open = [weak](const Socket& socket) {
      auto self = weak.lock();
      // If the Impl is already destroyed, a newly opened socket is closed at once.
      if (!self) return socket->Close();
      std::size_t total = 0;
      {
        std::unique_lock lock(self->clients_mu);
        self->clients.insert(socket);
        total = self->clients.size();
      }
      self->logger.Info(fmt::format("Overlay client connected (total: {})", total));
      // The snapshot is taken after the socket joins clients, so a broadcast racing with the open
      // can reach the page just before its fullState.
      core::Json full = self->Snapshot();
      core::Json message{{"type", "fullState"}};
      // The snapshot's keys are placed beside type, giving
      // {"type":"fullState","currentMap":…,"selfRemoteId":…,…}.
      for (auto& [key, value] : full.items()) message[key] = value;
      socket->Send(message.dump(-1, ' ', false, core::Json::error_handler_t::replace));
    };
    handlers.on_message = [weak](const Socket&, const std::string& frame) {
      if (auto self = weak.lock()) self->HandleWaypointMessage(frame);
    };
    handlers.on_close = [weak](const Socket& socket) {
      auto self = weak.lock();
      if (!self) return;
      std::size_t remaining = 0;
      {
        std::unique_lock lock(self->clients_mu);
        // A socket that Stop already removed from the set is closed without logging.
        if (self->clients.erase(socket) == 0) return;
        remaining = self->clients.size();
      }
      self->logger.Info(fmt::format("Overlay client disconnected (remaining: {})", remaining));
    };
    return handlers;
  }

  // Frames that do not parse, carry another type or lack a UUID requestId are dropped silently,
  // since there is no request to answer. Every later refusal is answered through SendResult.
  void HandleWaypointMessage(const std::string& frame) {
    auto parsed = ParseWaypointAction(frame);
    if (!parsed.ok()) return;
    WaypointAction action = std::move(parsed).value();
    if ((action.type != "waypointCreate" && action.type != "waypointDelete") || !IsUUID(action.request_id)) return;
    if (!IsUUID(action.id)) return SendResult(action.request_id, "Invalid waypoint ID");
    // A create needs a valid map, valid x and z and a number from 1 to 9999; a delete needs only
    // the two UUIDs.
    if (action.type == "waypointCreate" &&
        (!IsWaypointMap(action.map) || !IsWaypointCoordinate(action.x) || !IsWaypointCoordinate(action.z) ||
         action.number < 1 || action.number > 9999)) {
      return SendResult(action.request_id, "Invalid waypoint position");
    }
    bool active = false;
    std::function<void(const WaypointAction&)> callback;
    {
      std::shared_lock lock(state_mu);
      // party_code is always taken from the current shared state, whatever the page sent.
      action.party_code = shared_waypoints.party_code;
      active = shared_waypoints.active;
      callback = on_waypoint_action;
    }
    // The callback runs outside state_mu, on the page's reading thread. Without an active party or
    // a registered callback, the page gets the join-party error.
    if (active && callback) return callback(action);
    SendResult(action.request_id, "Join your Skelda party before sharing waypoints");
  }

  // ---- local endpoints -------------------------------------------------------

  net::HttpResponse HandleCaptureID(const net::HttpRequest& request) {
    net::HttpResponse response;
    // The preflight allows POST with a Content-Type header; Allow-Origin "*" is added at the end
    // to every answer, errors included.
    if (request.method == "OPTIONS") {
      response.status = 204;
      response.headers = {{"Access-Control-Allow-Methods", "POST, OPTIONS"},
                          {"Access-Control-Allow-Headers", "Content-Type"}};
    } else if (request.method != "POST") {
      response = PlainError(405, "method not allowed");
    } else if (!LocalOverlayOrigin(request.Header("origin"))) {
      response = PlainError(403, "forbidden");
    } else {
      // With exceptions off, bad JSON gives a discarded value that fails is_object, so id stays
      // empty and the answer is 400.
      core::Json body = core::Json::parse(request.body, nullptr, false);
      std::string id;
      if (body.is_object() && body.contains("sessionId") && body["sessionId"].is_string()) {
        id = body["sessionId"].get<std::string>();
      }
      // The ID goes into web map addresses as it is: only plain session IDs are taken.
      const bool plain = id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      });
      if (id.empty() || !plain) {
        response = PlainError(400, "bad request");
      } else {
        logger.Info(fmt::format("Captured Remote ID from map: {}", id));
        // The callback is copied under callback_mu and called without it, before the 200 is
        // returned.
        std::function<void(const std::string&)> callback;
        {
          std::lock_guard lock(callback_mu);
          callback = on_remote_id_captured;
        }
        if (callback) callback(id);
        response = net::HttpResponse::Json(200, "{\"status\":\"ok\"}\n");
      }
    }
    response.headers.emplace_back("Access-Control-Allow-Origin", "*");
    return response;
  }

  net::HttpResponse HandleAcceptCookies(const net::HttpRequest& request) {
    if (request.method != "POST") return PlainError(405, "method not allowed");
    // Needs the header to be exactly "1" and a local origin; a custom header also makes a browser
    // preflight any cross-origin request.
    if (request.Header("x-halden-accept-cookies") != "1" || !LocalOverlayOrigin(request.Header("origin"))) {
      return PlainError(403, "forbidden");
    }
    // Consent is recorded before the answer. If it cannot be saved, only a warning is logged, the
    // answer is still 200 and the flag stays set for this run.
    RememberCookieConsent();
    auto response = net::HttpResponse::Json(200, "{\"status\":\"ok\"}");
    response.headers.emplace_back("Set-Cookie", kConsentCookie);
    return response;
  }

  void RememberCookieConsent() {
    {
      std::lock_guard lock(consent_mu);
      cookies_accepted = true;
    }
    if (options.consent_file.empty()) return;
    std::error_code ec;
    // The parent folder is created first. AtomicWrite then writes "1" with mode 0644, and only the
    // file's existence is read back at the next start.
    const std::filesystem::path folder = platform::NativePath(options.consent_file).parent_path();
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      logger.Warning(fmt::format("Failed to persist cookie consent: mkdir {}: {}", platform::Utf8Path(folder),
                                 ec.message()));
      return;
    }
    if (auto written = platform::AtomicWrite(options.consent_file, "1", 0644); !written.ok()) {
      logger.Warning(fmt::format("Failed to persist cookie consent: {}", written.error().message()));
    }
  }

  bool ConsentGiven() const {
    std::lock_guard lock(consent_mu);
    return cookies_accepted;
  }

  // ---- reverse proxy ---------------------------------------------------------

  void HandleProxy(const net::HttpRequest& request, std::shared_ptr<net::ResponseWriter> writer) {
    // Preflights are answered locally and never forwarded.
    if (request.method == "OPTIONS") {
      net::HttpResponse response;
      response.status = 204;
      response.headers.emplace_back("Access-Control-Allow-Origin", "*");
      return writer->Respond(std::move(response));
    }
    // The task captures the Impl and a WaitGroup scope, so the Impl outlives the task and Stop's
    // Wait blocks until the task's captures are released.
    auto self = shared_from_this();
    auto scope = std::make_shared<core::WaitGroup::Scope>(proxy_tasks);
    // The request is copied into the task, which runs on the shared pool while the HTTP thread
    // returns.
    core::TaskPool::Shared().Submit([self, scope, request, writer]() mutable { self->Proxy(request, writer); });
  }

  // The upstream address: the site's origin with the request's path and query.
  std::optional<std::string> UpstreamURL(const net::HttpRequest& request) const {
    std::string path_and_query = request.target;
    // An origin-form target starting with '/' is used as it is.
    if (path_and_query.empty() || path_and_query.front() != '/') {
      // Absolute form ("http://elsewhere/x?y"): only its path and query are kept.
      auto scheme_end = path_and_query.find("://");
      // A target that is neither origin-form nor absolute, such as "*", yields nullopt and leads
      // to a 502.
      if (scheme_end == std::string::npos) return std::nullopt;
      auto path_start = path_and_query.find_first_of("/?", scheme_end + 3);
      path_and_query = path_start == std::string::npos ? "/" : path_and_query.substr(path_start);
      if (path_and_query.front() == '?') path_and_query = "/" + path_and_query;
    }
    // The host of an absolute target is never used; every request goes to the configured site.
    return site.Origin() + path_and_query;
  }

  net::HttpHeaders UpstreamHeaders(const net::HttpRequest& request) const {
    // Drops hop-by-hop headers, host, content-length, origin and expect, plus the headers rebuilt
    // below; all comparisons use lower-case names.
    const auto hop = HopByHop(request.Header("connection"));
    net::HttpHeaders headers;
    for (const auto& [name, value] : request.headers) {
      if (hop.count(name) || name == "host" || name == "content-length" || name == "origin" ||
          name == "accept-encoding" || name == "referer" || name == "x-forwarded-for" || name == "expect" ||
          name == "x-halden-version") {
        continue;
      }
      headers.emplace_back(name, value);
    }
    // Any version header the page sent was dropped above, so only options.version goes upstream.
    headers.emplace_back("X-Halden-Version", options.version);
    // Upstream is asked only for gzip or identity, so gzip is the one encoding SendRewrittenPage
    // decodes.
    headers.emplace_back("Accept-Encoding", AcceptsGzip(request.Header("accept-encoding")) ? "gzip" : "identity");
    if (const std::string referer = request.Header("referer"); !referer.empty()) {
      headers.emplace_back("Referer", RewriteLocalReferer(referer, site));
    }
    std::string forwarded = request.Header("x-forwarded-for");
    if (!request.remote_address.empty()) {
      forwarded = forwarded.empty() ? request.remote_address : forwarded + ", " + request.remote_address;
    }
    if (!forwarded.empty()) headers.emplace_back("X-Forwarded-For", forwarded);
    return headers;
  }

  // Once a head has gone out, only logging is possible; otherwise the page gets a 502.
  void ProxyFailed(const std::string& why, const std::shared_ptr<net::ResponseWriter>& writer, bool head_written) {
    logger.Error(fmt::format("Tarkov proxy error: {}", why));
    if (!head_written) writer->Respond(PlainError(502, "proxy error"));
  }

  void Proxy(const net::HttpRequest& request, std::shared_ptr<net::ResponseWriter> writer) {
    auto url = UpstreamURL(request);
    if (!have_site || !url) return ProxyFailed("the web map site address is not usable", writer, false);
    net::HttpClientRequest upstream;
    upstream.method = request.method;
    upstream.url = *url;
    upstream.headers = UpstreamHeaders(request);
    upstream.body = request.body;
    // The body stays encoded as it came, and redirects are passed to the page rather than
    // followed.
    upstream.decode_content = false;
    upstream.max_redirects = 0;
    upstream.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kProxyConnectTimeout);
    upstream.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kProxyTimeout);
    const bool head_request = request.method == "HEAD";

    bool html = false;
    bool head_written = false;
    bool writer_failed = false;
    int status = 0;
    net::HttpHeaders response_headers;
    std::string gzip_encoding;
    std::string body;
    std::optional<std::uint64_t> length;

    net::HttpStreamHandlers handlers;
    // Filters the upstream headers and chooses the path. HTML that carries a body is held back for
    // rewriting; anything else gets its head written at once and its body streamed.
    handlers.on_head = [&](int code, const net::HttpHeaders& headers) {
      status = code;
      // Finds the upstream Connection value by its lower-case name, so the tokens it names are
      // dropped as well.
      const auto hop = HopByHop([&] {
        for (const auto& [n, v] : headers) if (n == "connection") return v;
        return std::string();
      }());
      for (const auto& [name, value] : headers) {
        // X-Frame-Options is dropped and replaced by the frame-ancestors policy below, which
        // allows framing by the application's page hosts and the local port.
        if (hop.count(name) || name == "x-frame-options") continue;
        if (name == "content-length") {
          try {
            // content-length is never copied. A parsable value goes to WriteHead for streamed
            // responses, while an unparsable one leaves length empty; rewritten pages get their
            // new length later.
            length = std::stoull(value);
          } catch (const std::exception&) {
          }
          continue;
        }
        if (name == "content-type" && value.find("text/html") != std::string::npos) {
          // HEAD answers and statuses without a body, such as 304, are streamed rather than
          // rewritten.
          html = !head_request && net::StatusCarriesBody(code);
        }
        if (name == "content-encoding") gzip_encoding = value;
        response_headers.emplace_back(name, value);
      }
      response_headers.emplace_back(
          "Content-Security-Policy",
          fmt::format("frame-ancestors 'self' http://{} https://{} http://{}:{}", shell::kPageHost, shell::kPageHost,
                      shell::kMapWindowPageHost, Port()));
      if (html) return true;
      head_written = true;
      if (!writer->WriteHead(status, response_headers, length)) {
        writer_failed = true;
        // Returning false stops the upstream transfer; writer_failed marks that the page side
        // failed.
        return false;
      }
      return true;
    };
    handlers.on_body = [&](std::string_view piece) {
      if (!html) {
        if (writer->WriteBody(piece)) return true;
        writer_failed = true;
        return false;
      }
      // A page over kMaxHtmlBytes, 32 MiB, stops the transfer; no head has been written yet, so
      // the error path can still answer 502.
      if (body.size() + piece.size() > kMaxHtmlBytes) return false;
      body.append(piece);
      return true;
    };
    auto done = net::DoStreaming(upstream, handlers, proxy_ctx);
    if (!done.ok()) {
      // A failed page write leaves nothing to answer, so the error is not logged.
      if (writer_failed) return;  // the page went away
      return ProxyFailed(done.error().message(), writer, head_written);
    }
    if (!html) {
      writer->Finish();
      return;
    }
    SendRewrittenPage(status, std::move(response_headers), gzip_encoding, std::move(body), writer);
  }

  void SendRewrittenPage(int status, net::HttpHeaders headers, const std::string& encoding, std::string body,
                         const std::shared_ptr<net::ResponseWriter>& writer) {
    // Once consent is known, each HTML page sets the cookie again.
    if (ConsentGiven()) headers.emplace_back("Set-Cookie", kConsentCookie);
    bool inject = true;
    // Only gzip is decoded, with the decoded size capped at kMaxHtmlBytes. If decoding fails, the
    // body and its content-encoding pass unchanged and no script is injected.
    if (encoding == "gzip") {
      std::string plain;
      if (Gunzip(body, &plain, kMaxHtmlBytes)) {
        body = std::move(plain);
        std::erase_if(headers, [](const auto& h) { return h.first == "content-encoding"; });
      } else {
        inject = false;  // passed on as it came
      }
    }
    if (inject) body = InjectBeforeLastBody(body, InjectedScript());
    // The head declares the rewritten length; if either write fails, Finish is not called.
    if (writer->WriteHead(status, headers, body.size()) && writer->WriteBody(body)) writer->Finish();
  }

  // ---- life cycle ------------------------------------------------------------

  void Route() {
    // Every route captures a weak pointer, so a request that arrives after the Impl is gone gets
    // 503.
    std::weak_ptr<Impl> weak = weak_from_this();
    // Wraps a member handler such as HandleCaptureID in the weak-pointer check.
    auto bind = [weak](net::HttpResponse (Impl::*method)(const net::HttpRequest&)) {
      return [weak, method](const net::HttpRequest& request) {
        auto self = weak.lock();
        return self ? ((*self).*method)(request) : PlainError(503, "service unavailable");
      };
    };
    http->HandleWebSocket("/ws", PageSocketHandlers());
    auto fallback_socket = PageSocketHandlers();
    // The fallback uses the same handlers as "/ws" and claims any request on other paths whose
    // Upgrade header is exactly "websocket".
    fallback_socket.claim = [](const net::HttpRequest& request) { return request.Header("upgrade") == "websocket"; };
    http->HandleWebSocketFallback(std::move(fallback_socket));
    http->Handle("/halden/map", [weak](const net::HttpRequest&) {
      auto self = weak.lock();
      // Before Start, or once the Impl is gone, the page body is empty.
      net::HttpResponse r = net::HttpResponse::Text(200, self ? self->MapPage() : "", "text/html; charset=utf-8");
      r.headers.emplace_back("Cache-Control", "no-store");
      return r;
    });
    http->Handle("/halden/state", [weak](const net::HttpRequest& request) {
      auto self = weak.lock();
      if (!self) return PlainError(503, "service unavailable");
      net::HttpResponse r = net::HttpResponse::Json(200, self->Snapshot().dump(-1, ' ', false, core::Json::error_handler_t::replace) + "\n");
      // The state names the remote ID and the party: only the overlay's own
      // pages may read it from another origin.
      if (const std::string origin = request.Header("origin"); StateReaderOrigin(origin, self->Port())) {
        r.headers.emplace_back("Access-Control-Allow-Origin", origin);
      }
      // Allow-Origin depends on the request's origin, so caches are told the answer varies by it.
      r.headers.emplace_back("Vary", "Origin");
      r.headers.emplace_back("Cache-Control", "no-store");
      return r;
    });
    http->Handle("/halden/capture-id", bind(&Impl::HandleCaptureID));
    http->Handle("/halden/accept-cookies", bind(&Impl::HandleAcceptCookies));
    for (const auto& asset : PageLibraryAssets()) {
      // Each asset is copied into its handler and served with a one-day cache lifetime.
      http->Handle(asset.path, [asset](const net::HttpRequest&) {
        net::HttpResponse r = net::HttpResponse::Text(200, std::string(asset.content), asset.content_type);
        r.headers.emplace_back("Cache-Control", "public, max-age=86400");
        return r;
      });
    }
    // Every request no other route takes is proxied upstream.
    http->HandleFallbackAsync([weak](const net::HttpRequest& request, std::shared_ptr<net::ResponseWriter> writer) {
      if (auto self = weak.lock()) return self->HandleProxy(request, std::move(writer));
      writer->Respond(PlainError(503, "service unavailable"));
    });
  }
};

Server::Server(ServerOptions options, core::Logger& logger)
    : impl_(std::make_shared<Impl>(std::move(options), logger)) {}

// Stop acts only once, so destroying a server that was already stopped does nothing more.
Server::~Server() { (void)Stop(); }

std::shared_ptr<Server> Server::NewServer(ServerOptions options, core::Logger& logger) {
  // The constructor is private, so a Server only ever exists inside a shared_ptr.
  return std::shared_ptr<Server>(new Server(std::move(options), logger));
}

core::Status Server::Start() {
  std::lock_guard lock(impl_->lifecycle_mu);
  // Start fails after any earlier Start, even one that failed to listen, and after any Stop.
  if (impl_->started || impl_->stopped) return core::Error("overlay server already started");
  impl_->started = true;
  impl_->http = net::HttpServer::Create();
  impl_->Route();
  auto listened = impl_->http->Listen("127.0.0.1", impl_->options.port, 2);
  if (!listened.ok()) {
    impl_->logger.Info(fmt::format("Overlay server starting on port {} (map page at /map)", impl_->options.port));
    impl_->logger.Error(fmt::format("Overlay server error: {}", listened.error().message()));
    return listened;
  }
  // The port actually bound; it differs from options.port when 0 was asked for.
  const std::uint16_t port = impl_->http->Port();
  {
    // The pages and the port are set together under pages_mu, so handlers never see a port without
    // its pages.
    std::lock_guard pages_lock(impl_->pages_mu);
    impl_->port = port;
    impl_->map_page = TacticalMapPage(port, impl_->options.assets_url);
    impl_->injected_script = InjectedScriptTag(port);
  }
  impl_->logger.Info(fmt::format("Overlay server starting on port {} (map page at /map)", port));
  return core::Status::Ok();
}

// Order matters: clients are dropped, upstream requests cancelled and the HTTP server stopped
// before waiting, so cancelled proxy tasks can end and Wait returns.
core::Status Server::Stop() {
  std::lock_guard lock(impl_->lifecycle_mu);
  if (impl_->stopped) return core::Status::Ok();
  impl_->stopped = true;
  if (!impl_->started) return core::Status::Ok();
  impl_->logger.Info("Stopping overlay server…");
  {
    std::unique_lock clients_lock(impl_->clients_mu);
    impl_->clients.clear();
  }
  impl_->proxy_ctx->Cancel();
  impl_->http->Stop();  // closes every connection, pages' WebSockets included
  impl_->proxy_tasks->Wait();
  return core::Status::Ok();
}

std::uint16_t Server::Port() const { return impl_->Port(); }

// Unlike a mapChange passed to Broadcast, this stores an empty name as well.
void Server::SetCurrentMap(const std::string& name) {
  {
    std::unique_lock lock(impl_->state_mu);
    impl_->current_map = name;
  }
  impl_->BroadcastRaw(core::Json{{"type", "mapChange"}, {"map", name}});
}

// Drops the stored own position when it belongs to another ID; nothing is broadcast.
void Server::SetSelfRemoteID(const std::string& id) {
  std::unique_lock lock(impl_->state_mu);
  impl_->self_remote_id = id;
  if (impl_->self_position && impl_->self_position->remote_id != id) impl_->self_position.reset();
}

void Server::OnRemoteIDCaptured(std::function<void(const std::string&)> callback) {
  std::lock_guard lock(impl_->callback_mu);
  impl_->on_remote_id_captured = std::move(callback);
}

void Server::OnWaypointAction(std::function<void(const WaypointAction&)> callback) {
  std::unique_lock lock(impl_->state_mu);
  impl_->on_waypoint_action = std::move(callback);
}

void Server::Broadcast(const core::Json& message) {
  impl_->UpdateStateFromMessage(message);
  impl_->BroadcastRaw(message);
}

// An inactive state has its party code, client ID and waypoints cleared before it is stored and
// broadcast.
void Server::SetSharedWaypoints(SharedWaypointState state) {
  if (!state.active) {
    state.party_code.clear();
    state.client_id.clear();
    state.waypoints.clear();
  }
  {
    std::unique_lock lock(impl_->state_mu);
    impl_->shared_waypoints = state;
  }
  impl_->BroadcastRaw(core::Json{{"type", "sharedWaypointState"}, {"data", ToJson(state)}});
}

void Server::WaypointActionResult(const std::string& request_id, const std::string& error) {
  impl_->SendResult(request_id, error);
}

core::Json Server::Snapshot() const { return impl_->Snapshot(); }

// Counts the sockets currently in the set; Stop clears it to zero.
int Server::ClientCount() const {
  std::shared_lock lock(impl_->clients_mu);
  return static_cast<int>(impl_->clients.size());
}

bool Server::CookiesAccepted() const { return impl_->ConsentGiven(); }

}  // namespace skelda::overlay
