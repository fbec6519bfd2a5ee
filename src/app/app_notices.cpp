// The App's notices: the fetcher started at start-up, the list without the
// notices the user dismissed, and the dismissal saved in the configuration.
#include <fmt/format.h>

#include <algorithm>

#include "app/app.h"
#include "notice/notice.h"

namespace skelda::app {

namespace {

using core::Json;

constexpr auto kNoticePollInterval = std::chrono::minutes(30);

}  // namespace

// With no notices URL no fetcher exists, and GetActiveNotices returns an empty array.
void App::StartNotices() {
  const std::string url = services_.endpoints.notices_url;
  if (url.empty()) return;
  auto fetcher = notice::Fetcher::Create(url, kNoticePollInterval, *this, *services_.clock);
  auto gate = relay_gate_;
  fetcher->OnUpdate([this, gate](const std::vector<notice::Notice>&) {
    // Updates arriving after the gate closes are dropped, so no event is emitted on an App that
    // has shut down.
    std::shared_lock open(gate->mutex);
    if (gate->open) EmitNoticesIfChanged();
  });
  {
    std::lock_guard lock(notices_mutex_);
    // Stored before Start, so an update fired by the first fetch already finds the fetcher through
    // GetActiveNotices.
    notice_fetcher_ = fetcher;
  }
  fetcher->Start();
}

void App::StopNotices() {
  std::shared_ptr<notice::Fetcher> fetcher;
  {
    std::lock_guard lock(notices_mutex_);
    fetcher = notice_fetcher_;
  }
  if (fetcher) fetcher->Stop();
}

// Filters the fetcher's last list by the dismissed IDs in the loaded configuration; with no
// configuration nothing is filtered out.
Json App::GetActiveNotices() const {
  std::shared_ptr<notice::Fetcher> fetcher;
  {
    std::lock_guard lock(notices_mutex_);
    fetcher = notice_fetcher_;
  }
  Json list = Json::array();
  if (!fetcher) return list;
  std::vector<std::string> dismissed;
  {
    std::shared_lock lock(state_mutex_);
    if (config_ && config_->dismissed_notices) dismissed = *config_->dismissed_notices;
  }
  for (const auto& n : fetcher->Last()) {
    if (std::find(dismissed.begin(), dismissed.end(), n.id) == dismissed.end()) list.push_back(notice::ToJson(n));
  }
  return list;
}

void App::EmitNoticesIfChanged() {
  Json current = GetActiveNotices();
  {
    std::lock_guard lock(notices_mutex_);
    // The whole filtered JSON is compared, so an unchanged list, dismissals already applied, emits
    // nothing.
    if (current == last_notices_) return;
    last_notices_ = current;
  }
  Emit("notice:updated", current);
}

core::Status App::DismissNotice(const std::string& id) {
  // Serialises the read-modify-save, so two concurrent dismissals cannot each save a list missing
  // the other's ID.
  std::lock_guard dismissing(dismiss_mutex_);
  std::optional<config::Config> record;
  {
    std::shared_lock lock(state_mutex_);
    record = config_;
  }
  if (!record) return core::Error("config not loaded");
  if (id.empty()) return core::Error("notice id is required");
  auto& dismissed = record->dismissed_notices;
  if (!dismissed) dismissed.emplace();
  // Dismissing an ID already listed succeeds without saving or emitting.
  if (std::find(dismissed->begin(), dismissed->end(), id) != dismissed->end()) return core::Status::Ok();
  dismissed->push_back(id);
  if (auto saved = SaveConfig(*record); !saved.ok()) {
    return core::Wrap("failed to persist dismissed notice", saved.error());
  }
  bool has_fetcher = false;
  {
    std::lock_guard lock(notices_mutex_);
    has_fetcher = notice_fetcher_ != nullptr;
  }
  if (has_fetcher) {
    Json current = GetActiveNotices();
    {
      std::lock_guard lock(notices_mutex_);
      // Recorded as last emitted, so the next fetch with the same list stays silent instead of
      // repeating this event.
      last_notices_ = current;
    }
    Emit("notice:updated", current);
  }
  Info(fmt::format("Notice dismissed: {}", id));
  return core::Status::Ok();
}

void App::BindNoticeMethods(bridge::Registry& r) {
  r.Bind("GetActiveNotices", [this](const Json&) -> core::Result<Json> { return GetActiveNotices(); });
  r.Bind("DismissNotice", [this](const Json& args) -> core::Result<Json> {
    auto id = bridge::Arg<std::string>(args, 0, "DismissNotice");
    if (!id.ok()) return id.error();
    if (auto dismissed = DismissNotice(*id); !dismissed.ok()) return dismissed.error();
    return Json(nullptr);
  });
}

}  // namespace skelda::app
