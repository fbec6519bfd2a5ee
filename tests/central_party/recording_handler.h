// A CentralEventHandler that records every callback as its name and its
// arguments in JSON, in the order the client made them. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "common/eventually.h"
#include "core/json.h"
#include "party/central_client/central_client.h"

namespace skelda::testing {

// Each override funnels into Add, which builds the argument array and then appends it under
// mutex_. The query methods copy calls_ under the lock and scan that copy. WaitFor sleeps on cv_
// until Add wakes it.
class RecordingCentralHandler final : public party::CentralEventHandler {
 public:
  // name is the override's own name. args is a JSON array with one element per callback parameter,
  // in parameter order. Vectors become nested arrays and structs become objects.
  struct Call {
    std::string name;
    core::Json args;
  };

  static core::Json ToJson(const party::Position& p) {
    return core::Json{{"x", p.x}, {"y", p.y}, {"z", p.z}, {"rotation", p.rotation}};
  }
  // A missing position is recorded as an explicit JSON null under "position", so the key is always
  // present and a test can check for null.
  static core::Json ToJson(const party::CentralMemberInfo& m) {
    return core::Json{{"clientId", m.client_id},     {"remoteId", m.remote_id},
                      {"displayName", m.display_name}, {"currentMap", m.current_map},
                      {"position", m.position ? ToJson(*m.position) : core::Json(nullptr)},
                      {"isHost", m.is_host}};
  }
  static core::Json ToJson(const party::FriendStatus& f) {
    return core::Json{{"clientId", f.client_id}, {"displayName", f.display_name}, {"online", f.online},
                      {"inParty", f.in_party},   {"partyCode", f.party_code}};
  }
  static core::Json ToJson(const party::FriendRequestInfo& r) {
    return core::Json{{"clientId", r.client_id}, {"displayName", r.display_name}, {"sentAt", r.sent_at}};
  }
  template <typename T>
  static core::Json List(const std::vector<T>& items) {
    // Starting from an explicit empty array means an empty vector is recorded as [] in the
    // arguments.
    core::Json list = core::Json::array();
    for (const auto& item : items) list.push_back(ToJson(item));
    return list;
  }

  // Recorded with an empty argument array, so Last("OnDisconnected") returns [] after the call but
  // null if it never happened.
  void OnDisconnected() override { Add("OnDisconnected", {}); }
  void OnError(const std::string& code, const std::string& message) override { Add("OnError", {code, message}); }
  void OnFriendAdded(const std::string& id, const std::string& name) override { Add("OnFriendAdded", {id, name}); }
  void OnFriendOffline(const std::string& id) override { Add("OnFriendOffline", {id}); }
  void OnFriendOnline(const std::string& id, const std::string& name) override { Add("OnFriendOnline", {id, name}); }
  void OnFriendRemoved(const std::string& id) override { Add("OnFriendRemoved", {id}); }
  void OnFriendRequest(const std::string& id, const std::string& name) override { Add("OnFriendRequest", {id, name}); }
  void OnFriendRequestAccepted(const std::string& id, const std::string& name) override {
    Add("OnFriendRequestAccepted", {id, name});
  }
  void OnFriendRequestCancelled(const std::string& id) override { Add("OnFriendRequestCancelled", {id}); }
  void OnFriendRequestDeclined(const std::string& id, const std::string& name) override {
    Add("OnFriendRequestDeclined", {id, name});
  }
  void OnFriendRequestSent(const std::string& id, const std::string& name) override {
    Add("OnFriendRequestSent", {id, name});
  }
  void OnFriendRequestsList(const std::vector<party::FriendRequestInfo>& incoming,
                            const std::vector<party::FriendRequestInfo>& outgoing) override {
    // The two lists stay separate: args[0] holds the incoming requests and args[1] the outgoing
    // ones.
    Add("OnFriendRequestsList", {List(incoming), List(outgoing)});
  }
  void OnFriendsList(const std::vector<party::FriendStatus>& friends) override {
    Add("OnFriendsList", {List(friends)});
  }
  void OnInviteAccepted(const std::string& id, const std::string& name) override { Add("OnInviteAccepted", {id, name}); }
  void OnInviteCancelled(const std::string& id, const std::string& code) override {
    Add("OnInviteCancelled", {id, code});
  }
  void OnInviteDeclined(const std::string& id, const std::string& name) override { Add("OnInviteDeclined", {id, name}); }
  void OnMemberJoined(const std::string& id, const std::string& remote, const std::string& name) override {
    Add("OnMemberJoined", {id, remote, name});
  }
  void OnMemberLeft(const std::string& id) override { Add("OnMemberLeft", {id}); }
  void OnPartyCreated(const std::string& code) override { Add("OnPartyCreated", {code}); }
  void OnPartyInvite(const std::string& id, const std::string& name, const std::string& code) override {
    Add("OnPartyInvite", {id, name, code});
  }
  void OnPartyJoined(const std::string& code, const std::vector<party::CentralMemberInfo>& members) override {
    // args is [code, members], where members is an array of member objects as built by ToJson
    // above.
    Add("OnPartyJoined", {code, List(members)});
  }
  void OnPartyLeft() override { Add("OnPartyLeft", {}); }
  void OnPositionUpdate(const std::string& id, const std::string& remote, const std::string& name,
                        const std::string& map, const party::Position& position) override {
    // The position goes last, as an object, so args[4]["x"] reads its x coordinate.
    Add("OnPositionUpdate", {id, remote, name, map, ToJson(position)});
  }
  void OnRegistered(const std::string& id) override { Add("OnRegistered", {id}); }

  // Returns a snapshot, so callers can iterate while client threads keep adding calls.
  std::vector<Call> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& c : Calls()) names.push_back(c.name);
    return names;
  }
  // Works on one snapshot, so calls that arrive during the count are not included.
  std::size_t Count(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& c : Calls()) n += c.name == name ? 1 : 0;
    return n;
  }
  // The arguments of the last call of that name, or null.
  core::Json Last(const std::string& name) const {
    // found starts as null and each match overwrites it, so the last match wins. After
    // OnError("a","1") and then OnError("b","2"), the result is ["b","2"].
    core::Json found = nullptr;
    for (const auto& c : Calls()) {
      if (c.name == name) found = c.args;
    }
    return found;
  }
  // Counts calls_ directly because it already holds the mutex, and calling Calls() here would try
  // to lock it a second time. Calls recorded before the wait also count, so with one earlier
  // OnPartyLeft, WaitFor("OnPartyLeft", 2) waits for one more. Returns false once kPatience passes
  // without the count being reached.
  bool WaitFor(const std::string& name, std::size_t count = 1) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] {
      std::size_t n = 0;
      for (const auto& c : calls_) n += c.name == name ? 1 : 0;
      return n >= count;
    });
  }
  // Does not notify, so a pending WaitFor keeps waiting for new calls.
  void Clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  // The arguments are built before the lock is taken, to keep the locked section short. notify_all
  // wakes every waiter, whichever name it waits on, so each one rechecks its own count.
  void Add(const char* name, std::initializer_list<core::Json> given) {
    core::Json args = core::Json::array();
    for (const auto& arg : given) args.push_back(arg);
    std::lock_guard lock(mutex_);
    calls_.push_back({name, std::move(args)});
    cv_.notify_all();
  }

  // mutable so that the const queries and WaitFor can lock and wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
};

}  // namespace skelda::testing
