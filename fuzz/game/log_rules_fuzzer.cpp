// Feeds arbitrary log text through the watcher's rules the way polling does:
// in chunks, holding back unfinished records between them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/event_table.h"
#include "core/logger.h"
#include "game/log_parser.h"
#include "game/quest_notification.h"
#include "game/raid_info.h"

using namespace skelda;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool initial_read = data[0] & 1;
  const std::size_t chunk = 1 + (data[0] >> 1) * 8;  // 1..1017 bytes per simulated poll
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  core::NullLogger logger;
  game::LogParser parser(logger);
  std::string held;
  std::vector<game::Emission> events;
  for (std::size_t pos = 0; pos < text.size(); pos += chunk) {
    held.append(text.substr(pos, chunk));
    const std::size_t ready = game::CompletePrefixLength(held);
    if (ready > held.size()) std::abort();
    parser.Parse(std::string_view(held).substr(0, ready), initial_read, core::Time{}, &events);
    held.erase(0, ready);
  }
  parser.Parse(held, initial_read, core::Time{}, &events);

  // Every payload is of its event's type and serialises.
  for (const auto& event : events) {
    if (const auto* raid = core::PayloadAs<game::RaidEvent>(event.payload)) {
      (void)game::ToJson(*raid).dump();
    } else if (const auto* quest = core::PayloadAs<game::QuestEvent>(event.payload)) {
      if (initial_read) std::abort();  // quests are never announced from the initial read
      (void)game::ToJson(*quest).dump();
    } else if (const auto* info = core::PayloadAs<game::RaidInfo>(event.payload)) {
      (void)game::ToJson(*info).dump();
    } else if (const auto* profile = core::PayloadAs<game::Profile>(event.payload)) {
      (void)game::ToJson(*profile).dump();
    } else {
      std::abort();
    }
  }
  return 0;
}
