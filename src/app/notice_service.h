// NoticeService: the maintainers' notices for the page — the fetcher started
// at start-up, the list without the notices the user dismissed, and the
// dismissal saved in the configuration. Binds GetActiveNotices and
// DismissNotice.
//
// Owned by the App. Thread-safe; Stop cancels the fetcher and waits for its
// task, so no fetch reaches the service (or its logger) afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "app/config_store.h"
#include "bridge/registry.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/logger.h"

namespace skelda::notice {
class Fetcher;
}

namespace skelda::app {

class NoticeService {
 public:
  // No fetcher runs when `url` is empty.
  NoticeService(std::string url, ConfigStore& config, core::Logger& log, bridge::EventSink& events,
                core::Clock& clock);
  ~NoticeService();

  void Start();
  void Stop();

  core::Json GetActiveNotices() const;
  core::Status DismissNotice(const std::string& id);

  void Bind(bridge::Registry& registry);

 private:
  std::shared_ptr<notice::Fetcher> CurrentFetcher() const;
  void EmitIfChanged();

  const std::string url_;
  ConfigStore& config_;
  core::Logger& log_;
  bridge::EventSink& events_;
  core::Clock& clock_;

  mutable std::mutex mutex_;  // over the two fields below only
  std::shared_ptr<notice::Fetcher> fetcher_;
  core::Json last_sent_;  // the list last sent as notice:updated
};

}  // namespace skelda::app
