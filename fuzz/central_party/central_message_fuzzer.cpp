// Inbound frames of the central party service: parsed as the client's reader
// parses them and, when they parse, delivered to a handler that records every
// callback with its decoded arguments.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "central_party/recording_handler.h"
#include "party/central_client/central_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* handler = new skelda::testing::RecordingCentralHandler();
  auto message = skelda::party::ParseCentralMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message.ok()) return 0;
  handler->Clear();
  skelda::party::DeliverCentralMessage(*message, *handler);
  for (const auto& call : handler->Calls()) {
    if (!call.args.is_array()) __builtin_trap();
    (void)call.args.dump(-1, ' ', false, skelda::core::Json::error_handler_t::replace);
  }
  return 0;
}
