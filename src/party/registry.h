// The local party server's bookkeeping: parties with their members, the
// registry of parties by code, and the per-member rate limiter.
//
// Used by the party server and, through GetPartyStatus, by the application's
// local party bindings. Plain data structures without any I/O: every Party,
// the PartyRegistry and every RateLimiter carry their own lock, so all
// members are thread-safe. Times come from the clock they are given.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "party/protocol.h"

namespace skelda::party {

inline constexpr int kMaxPartyMembers = 5;

struct Member {
  std::string remote_id;
  std::string display_name;
  bool connected = true;  // members whose connection ends are removed, not marked
  std::string current_map;
  std::optional<Position> last_position;
  core::Time last_update{};

  MemberInfo Info() const;
};

class Party {
 public:
  Party(std::string id, std::string code, std::string host, core::Time now, core::Clock& clock);

  const std::string& ID() const { return id_; }
  const std::string& Code() const { return code_; }
  const std::string& Host() const { return host_; }
  core::Time CreatedAt() const { return created_at_; }
  core::Time LastActivity() const;

  // Fails with "party is full (max 5 members)" (checked first) or
  // "member already in party", and with "Party not found" once the party
  // has been deleted from its registry.
  core::Status AddMember(const std::string& remote_id, const std::string& display_name);
  // Unknown remote IDs change nothing (the activity time still moves).
  void RemoveMember(const std::string& remote_id);
  std::optional<Member> GetMember(const std::string& remote_id) const;
  // Copies, in no particular order.
  std::vector<Member> GetMembers() const;
  // Fails with "member not found".
  core::Status UpdateMemberPosition(const std::string& remote_id, const std::optional<Position>& position,
                                    const std::string& map);
  bool IsHost(const std::string& remote_id) const;
  int GetMemberCount() const;

 private:
  friend class PartyRegistry;
  // Marks an empty party as deleted so no member can be added any more.
  bool CloseIfEmpty();
  void Close();

  const std::string id_;
  const std::string code_;
  const std::string host_;
  const core::Time created_at_;
  core::Clock& clock_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, Member> members_;
  core::Time last_activity_;
  bool closed_ = false;
};

class PartyRegistry {
 public:
  explicit PartyRegistry(core::Clock& clock);

  // Registers a new, empty party under a fresh code.
  core::Result<std::shared_ptr<Party>> CreateParty(const std::string& host_remote_id,
                                                   const std::string& host_display_name);
  std::shared_ptr<Party> GetParty(const std::string& code) const;
  void DeleteParty(const std::string& code);
  // Deletes the party when it has no member left (a join racing with the
  // last removal then fails as "Party not found"); answers whether it did.
  bool DeletePartyIfEmpty(const std::string& code);
  // Deletes the parties idle for more than 24 hours; answers how many.
  int CleanupInactive();
  std::size_t Count() const;

 private:
  core::Clock& clock_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<Party>> parties_;
};

// A burst of `max_tokens`, then one message per whole `refill_rate`; the
// unearned part of an interval is dropped at each refill.
class RateLimiter {
 public:
  RateLimiter(int max_tokens, core::Duration refill_rate, core::Time now);
  bool Allow(core::Time now);
  // Whether Allow would succeed now, without taking a token.
  bool HasToken(core::Time now);

 private:
  void Refill(core::Time now);  // callers hold mutex_

  std::mutex mutex_;
  int tokens_;
  const int max_tokens_;
  const core::Duration refill_rate_;
  core::Time last_refill_;
};

// Six decimal digits with leading zeros, uniformly drawn from a secure source.
std::string GeneratePartyCode();
// The code text of a number: 42 -> "000042".
std::string FormatPartyCode(std::uint32_t number);
// 16 lower-case hexadecimal digits from a secure source.
std::string GenerateID();

}  // namespace skelda::party
