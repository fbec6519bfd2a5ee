// Inbound messages of the local party server, as several connections send
// them: whatever arrives, the server answers with well-formed envelopes,
// never lets a party grow past five members, and leaves no member behind
// once every connection has ended.
//
// Input: lines; the first byte of a line picks one of six connections, the
// rest is one WebSocket message. Two parties exist: "000001" and "000002".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/logger.h"
#include "net/http_server.h"
#include "party/protocol.h"
#include "party/server.h"

namespace {

using skelda::core::Json;

class FakeSocket final : public skelda::net::ServerWebSocket {
 public:
  void Send(std::string text) override { sent.push_back(std::move(text)); }
  void SendBinary(std::string bytes) override { sent.push_back(std::move(bytes)); }
  void Close(std::uint16_t, std::string) override {}
  void Abort() override {}
  void Ping() override {}
  const skelda::net::HttpRequest& Request() const override { return request; }

  skelda::net::HttpRequest request;
  std::vector<std::string> sent;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static skelda::core::NullLogger logger;
  static skelda::core::FakeClock clock;
  auto server = skelda::party::Server::NewServer(0, logger, clock);
  std::vector<std::string> codes;
  for (int i = 0; i < 2; ++i) codes.push_back(*server->CreateParty("HOST", "Host"));

  constexpr int kConnections = 6;
  std::vector<std::shared_ptr<FakeSocket>> sockets;
  for (int i = 0; i < kConnections; ++i) {
    sockets.push_back(std::make_shared<FakeSocket>());
    sockets.back()->request.remote_address = "192.0.2.1";
    sockets.back()->request.remote_port = static_cast<std::uint16_t>(40000 + i);
    server->OnOpen(sockets.back());
  }

  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string text(input);
  // The two party codes are drawn at random; the input names them "000001" and "000002".
  for (int i = 0; i < 2; ++i) {
    const std::string placeholder = i == 0 ? "000001" : "000002";
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + 6)) {
      text.replace(at, 6, codes[i]);
    }
  }
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      auto& socket = sockets[static_cast<unsigned char>(text[start]) % kConnections];
      server->OnMessage(socket, text.substr(start + 1, end - start - 1));
      if (text[start] == 'p') server->OnPong(socket);
    }
    start = end + 1;
  }

  for (const auto& code : codes) {
    if (auto party = server->GetPartyStatus(code); party && party->GetMemberCount() > skelda::party::kMaxPartyMembers) {
      std::abort();
    }
  }
  for (const auto& socket : sockets) {
    for (const auto& frame : socket->sent) {
      auto envelope = skelda::party::ParseEnvelope(frame);
      if (!envelope.ok() || envelope->type.empty()) std::abort();
    }
    server->OnClose(socket);
  }
  // Once every connection has ended no party is left.
  for (const auto& code : codes) {
    if (auto party = server->GetPartyStatus(code); party && party->GetMemberCount() != 0) std::abort();
  }
  return 0;
}
