// LoopbackBridge: serves the embedded user interface and the bound methods
// over HTTP and a WebSocket on 127.0.0.1, for headless runs, end-to-end tests
// and development in a plain browser.
//
// GET / (and every other path) serves the embedded page assets; /bridge is
// the WebSocket. A client must present the bridge token (?token=) and come
// from the bridge's own origin or none; anything else gets 403. Envelope:
// page -> backend {"id":N,"method":"Name","args":[...]}; backend -> page
// {"id":N,"result":...} or {"id":N,"error":"text"}; events
// {"event":"name","data":...} go to every connected page. Calls run on the
// task pool, concurrently. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/registry.h"
#include "core/error.h"

namespace skelda::bridge {

// One embedded file of the user interface.
struct Asset {
  const char* path;          // "/index.html"
  const char* content_type;  // "text/html; charset=utf-8"
  const char* data;
  std::size_t size;
};

// The asset served for a request path: "/" is "/index.html", and an unknown
// path (a client-side route) falls back to "/index.html"; null when there is none.
const Asset* FindAsset(const Asset* assets, std::size_t count, std::string_view path);

class LoopbackBridge : public EventSink {
 public:
  // `address` is "HOST:PORT" (port 0 picks one); HOST must be a loopback address.
  static core::Result<std::shared_ptr<LoopbackBridge>> Start(const Registry& registry, const std::string& address,
                                                            const std::string& token, const Asset* assets,
                                                            std::size_t asset_count);
  ~LoopbackBridge() override = default;

  // "http://127.0.0.1:PORT/?token=TOKEN".
  virtual std::string Url() const = 0;
  virtual void Stop() = 0;
};

// The token: $SKELDA_BRIDGE_TOKEN when set, else 128 random bits in hex.
std::string BridgeToken();

}  // namespace skelda::bridge
