// ParseQuestNotification and IsQuestNotification on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "game/quest_notification.h"

using namespace skelda;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)game::IsQuestNotification(text);
  auto event = game::ParseQuestNotification(text, core::Time{});
  if (event.ok()) {
    const int status = static_cast<int>(event->status);
    if (status < 10 || status > 12 || event->quest_id.empty() ||
        event->quest_id.find(' ') != std::string::npos || !event->raw_data) {
      std::abort();
    }
    (void)game::ToJson(*event).dump();  // throws (and so fails) on text that is not UTF-8
    (void)event->Summary();
  }
  return 0;
}
