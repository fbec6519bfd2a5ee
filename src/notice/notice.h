// Notices: short messages the product's maintainers publish to every
// installation (service problems, warnings, announcements).
//
// The Fetcher downloads the notices document over HTTPS at start and then at
// every interval, keeps the last good list (a failed fetch keeps it), and
// answers the entries that have not expired. The App filters out dismissed
// ones. Fetcher is shared_ptr-owned: its tasks keep it alive until they end;
// Stop cancels them and the request in flight. All members are thread-safe;
// the update hook runs on the fetching task, outside every lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/wait_group.h"

namespace skelda::notice {

struct Notice {
  std::string id;
  std::string severity;  // "info", "warning" or "critical"
  std::string title;
  std::string body;
  std::string link;
  std::string link_text;
  std::optional<core::Time> expires;
  std::string expires_text;  // as the document wrote it
};
core::Json ToJson(const Notice& notice);
core::Json ToJson(const std::vector<Notice>& notices);

// The largest document read; a longer one is cut there and fails to parse.
inline constexpr std::size_t kMaxDocumentBytes = 1048576;

// Reads a notices document: entries without an id or a title are dropped, an
// empty severity becomes "info"; errors for anything that is not a document.
core::Result<std::vector<Notice>> ParseNotices(std::string_view document);

// The entries whose expiry is absent or not earlier than `now`, in order.
std::vector<Notice> Active(const std::vector<Notice>& notices, core::Time now);

class Fetcher : public std::enable_shared_from_this<Fetcher> {
 public:
  static std::shared_ptr<Fetcher> Create(std::string url, core::Duration interval, core::Logger& logger,
                                         core::Clock& clock = core::SystemClock());
  ~Fetcher();

  // One fetch now and then one per interval, until Stop.
  void Start();
  // Cancels the fetching tasks and the request in flight without waiting.
  void Stop();
  // Blocks until the fetching tasks have ended (after Stop).
  void Wait();

  core::Result<std::vector<Notice>> FetchNow();
  std::vector<Notice> Last() const;
  void OnUpdate(std::function<void(const std::vector<Notice>&)> callback);

 private:
  Fetcher(std::string url, core::Duration interval, core::Logger& logger, core::Clock& clock);

  const std::string url_;
  const core::Duration interval_;
  core::Logger& logger_;
  core::Clock& clock_;
  const std::shared_ptr<core::Context> ctx_ = core::Context::Create();
  const std::shared_ptr<core::WaitGroup> tasks_ = std::make_shared<core::WaitGroup>();

  mutable std::mutex list_mutex_;
  std::vector<Notice> last_;

  mutable std::shared_mutex hook_mutex_;
  std::function<void(const std::vector<Notice>&)> on_update_;
};

}  // namespace skelda::notice
