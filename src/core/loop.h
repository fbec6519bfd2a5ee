// Pieces of the controller pattern: a loop task that owns its state and wakes
// on a periodic tick, on a request, or on being closed.
//
// TickSource starts delivering ticks and answers the function that stops
// them; EveryPeriod is the one driven by a Clock, tests hand in their own.
// LoopMailbox carries ticks and requests to the loop one at a time and lets
// each sender wait until the loop has handled its item (an unbuffered
// hand-over). Used by the automatic-screenshot controller and the
// screenshot-cleanup manager. All members are thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "core/clock.h"

namespace skelda::core {

using TickFunction = std::function<void(Time)>;
// Starts calling `on_tick` with each tick's time; the answer stops the ticks
// and waits for a call in progress to return.
using TickSource = std::function<std::function<void()>(TickFunction on_tick)>;

// Ticks every `period` of `clock`'s time, the first one period after the start.
// A tick is not delivered while the previous call is still running; ticks that
// fall due meanwhile are dropped.
TickSource EveryPeriod(Clock& clock, Duration period);

template <typename Request>
class LoopMailbox {
 public:
  using Item = std::variant<Time, Request>;

  // Hands a tick to the loop; returns once it has been handled or the mailbox closed.
  void Tick(Time time) { (void)Deliver(Item(std::in_place_index<0>, time)); }
  // Hands a request to the loop; true once handled, false when the mailbox
  // closed before the loop took it.
  bool Send(Request request) { return Deliver(Item(std::in_place_index<1>, std::move(request))); }

  // Loop side: the next item (the previous one counts as handled), or nullopt
  // once the mailbox is closed.
  std::optional<Item> Next() {
    std::unique_lock lock(mutex_);
    FinishCurrentLocked();
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (closed_) return std::nullopt;
    current_ = queue_.front();
    queue_.pop_front();
    current_->state = State::kTaken;
    return std::move(current_->item);
  }

  // The loop itself, on the calling thread: starts `ticks` delivering into
  // `mailbox`, hands each tick to `on_tick` and each request to `on_request`
  // until the mailbox is closed, then stops the ticks.
  template <typename OnTick, typename OnRequest>
  static void Run(const std::shared_ptr<LoopMailbox>& mailbox, const TickSource& ticks, OnTick on_tick,
                  OnRequest on_request) {
    auto stop_ticks = ticks([mailbox](Time now) { mailbox->Tick(now); });
    while (auto item = mailbox->Next()) {
      if (item->index() == 0) {
        on_tick(std::get<0>(*item));
      } else {
        on_request(std::move(std::get<1>(*item)));
      }
    }
    stop_ticks();
  }

  // Drops the queued items and fails every later delivery; the item in hand
  // counts as handled at the loop's next call of Next.
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
    cv_.notify_all();
  }

 private:
  enum class State { kQueued, kTaken, kHandled };
  struct Entry {
    explicit Entry(Item i) : item(std::move(i)) {}
    Item item;
    State state = State::kQueued;
  };

  bool Deliver(Item item) {
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    auto entry = std::make_shared<Entry>(std::move(item));
    queue_.push_back(entry);
    cv_.notify_all();
    cv_.wait(lock, [&] { return entry->state == State::kHandled || (closed_ && entry->state == State::kQueued); });
    return entry->state == State::kHandled;
  }

  void FinishCurrentLocked() {
    if (!current_) return;
    current_->state = State::kHandled;
    current_.reset();
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Entry>> queue_;
  std::shared_ptr<Entry> current_;
  bool closed_ = false;
};

}  // namespace skelda::core
