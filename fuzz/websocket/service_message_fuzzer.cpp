// Arbitrary frames from the remote-control service: sorting one never fails,
// and what it answers agrees with the frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "websocket/client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = skelda::websocket::ParseServiceMessage(text);
  using Kind = skelda::websocket::ServiceMessage::Kind;
  if (message.kind == Kind::kNotAnObject) {
    if (!message.object.is_null()) std::abort();
    return 0;
  }
  if (!message.object.is_object()) std::abort();
  if (message.kind != Kind::kMapRequest && !message.map.is_null()) std::abort();
  if (message.kind == Kind::kPing && message.type != "ping") std::abort();
  if (message.kind == Kind::kUntyped && !message.type.empty()) std::abort();
  // What the read loop does with it: the payloads must serialise.
  (void)message.object.dump(-1, ' ', false, skelda::core::Json::error_handler_t::replace);
  return 0;
}
