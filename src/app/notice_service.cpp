/*
 * Supplies the page with the maintainers' notices, polled every half hour, minus those the user
 * dismissed in the configuration. Start publishes the fetcher before starting it, and each fetch
 * result passes through EmitIfChanged to a notice:updated event. DismissNotice saves the ID and
 * pushes the shortened list at once. Configuration reads and event emission happen outside the
 * mutex.
 */
#include "app/notice_service.h"

#include <fmt/format.h>

#include <algorithm>

#include "notice/notice.h"

namespace skelda::app {

namespace {

using core::Json;

constexpr auto kNoticePollInterval = std::chrono::minutes(30);

}  // namespace

NoticeService::NoticeService(std::string url, ConfigStore& config, core::Logger& log, bridge::EventSink& events,
                             core::Clock& clock)
    : url_(std::move(url)), config_(config), log_(log), events_(events), clock_(clock) {}

NoticeService::~NoticeService() { Stop(); }

void NoticeService::Start() {
  // With no URL nothing is fetched, GetActiveNotices answers an empty array, and dismissals are
  // saved without any event.
  if (url_.empty()) return;
  auto fetcher = notice::Fetcher::Create(url_, kNoticePollInterval, log_, clock_);
  fetcher->OnUpdate([this](const std::vector<notice::Notice>&) { EmitIfChanged(); });
  {
    // Published before the fetcher starts, so the first update already finds it in
    // GetActiveNotices instead of yielding an empty list.
    std::lock_guard lock(mutex_);
    fetcher_ = fetcher;
  }
  fetcher->Start();
}

void NoticeService::Stop() {
  auto fetcher = CurrentFetcher();
  if (!fetcher) return;
  fetcher->Stop();
  fetcher->Wait();  // a fetch in flight ends before the service does
}

std::shared_ptr<notice::Fetcher> NoticeService::CurrentFetcher() const {
  std::lock_guard lock(mutex_);
  return fetcher_;
}

Json NoticeService::GetActiveNotices() const {
  Json list = Json::array();
  auto fetcher = CurrentFetcher();
  if (!fetcher) return list;
  auto current = config_.Current();
  static const std::vector<std::string> kNone;
  // A record with no dismissal list filters nothing; the static empty vector lets the reference
  // outlive this expression.
  const auto& dismissed = current && current->dismissed_notices ? *current->dismissed_notices : kNone;
  for (const auto& n : fetcher->Last()) {
    if (std::find(dismissed.begin(), dismissed.end(), n.id) == dismissed.end()) list.push_back(notice::ToJson(n));
  }
  return list;
}

void NoticeService::EmitIfChanged() {
  Json current = GetActiveNotices();
  {
    std::lock_guard lock(mutex_);
    // Compared and stored under the lock, so two fetch callbacks cannot both send the same list.
    if (current == last_sent_) return;
    last_sent_ = current;
  }
  events_.Emit("notice:updated", current);
}

core::Status NoticeService::DismissNotice(const std::string& id) {
  if (!config_.Current()) return core::Error("config not loaded");
  if (id.empty()) return core::Error("notice id is required");
  bool added = false;
  auto saved = config_.Update([&](config::Config& record) -> core::Result<bool> {
    auto& dismissed = record.dismissed_notices;
    if (!dismissed) dismissed.emplace();
    // A repeated ID leaves added false, so the call answers Ok with no event and no log line.
    if (std::find(dismissed->begin(), dismissed->end(), id) != dismissed->end()) return false;
    dismissed->push_back(id);
    added = true;
    return true;
  });
  if (!saved.ok()) return core::Wrap("failed to persist dismissed notice", saved.error());
  if (!added) return core::Status::Ok();
  if (CurrentFetcher()) {
    Json current = GetActiveNotices();
    {
      // Recording the list here makes the next fetch compare equal. For example, dismissing a from
      // [a, b] sends [b] now, and the next poll's filtered [b] is not sent again.
      std::lock_guard lock(mutex_);
      last_sent_ = current;
    }
    events_.Emit("notice:updated", current);
  }
  log_.Info(fmt::format("Notice dismissed: {}", id));
  return core::Status::Ok();
}

void NoticeService::Bind(bridge::Registry& r) {
  r.Bind("GetActiveNotices", [this](const Json&) -> core::Result<Json> { return GetActiveNotices(); });
  r.Bind("DismissNotice", [this](const Json& args) -> core::Result<Json> {
    auto id = bridge::Arg<std::string>(args, 0, "DismissNotice");
    if (!id.ok()) return id.error();
    return bridge::Reply(DismissNotice(*id));
  });
}

}  // namespace skelda::app
