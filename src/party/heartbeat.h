// Liveness of a party connection, shared by the party server and the party
// clients' links (link.h): a ping control frame every 30 seconds, and the
// connection is given up when nothing (no pong) has come back for 60
// seconds. Both sides check on a short tick of the injected clock and decide
// with NextHeartbeat.
// Pure; thread-safe.
#pragma once

#include <chrono>

#include "core/clock.h"

namespace skelda::party {

inline constexpr core::Duration kPingInterval = std::chrono::seconds(30);
inline constexpr core::Duration kPongWait = std::chrono::seconds(60);
inline constexpr core::Duration kHeartbeatTick = std::chrono::seconds(5);

enum class HeartbeatAction { kNone, kPing, kGiveUp };

// `last_seen`: the connection's opening or its last pong; `last_ping`: the
// opening or the last ping sent.
inline HeartbeatAction NextHeartbeat(core::Time now, core::Time last_seen, core::Time last_ping) {
  if (now - last_seen > kPongWait) return HeartbeatAction::kGiveUp;
  if (now - last_ping >= kPingInterval) return HeartbeatAction::kPing;
  return HeartbeatAction::kNone;
}

}  // namespace skelda::party
