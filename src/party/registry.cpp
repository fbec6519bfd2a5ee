/*
 * Implements the party bookkeeping. Each Party keeps its members in a map keyed by remote ID under
 * its own shared_mutex. PartyRegistry maps six-digit codes to shared Party objects under a second
 * lock, and calls a party's Close, CloseIfEmpty or LastActivity while holding that lock, so the
 * lock order is always registry, then party. The closed_ flag matters because code may still hold
 * a Party fetched before its deletion: AddMember on such a party then fails with "Party not
 * found". RateLimiter is a mutex-guarded token bucket that callers feed with explicit times.
 */
#include "party/registry.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/random.h"

namespace skelda::party {

namespace {
// Parties whose last activity is older than this are dropped by CleanupInactive.
constexpr auto kInactiveAfter = std::chrono::hours(24);
// The number of distinct six-digit codes, 000000 to 999999; CreateParty refuses once that many
// parties exist, so its drawing loop can always end.
constexpr int kCodeSpace = 1000000;
}  // namespace

MemberInfo Member::Info() const {
  return MemberInfo{remote_id, display_name, connected, current_map, last_position, last_update};
}

Party::Party(std::string id, std::string code, std::string host, core::Time now, core::Clock& clock)
    : id_(std::move(id)),
      code_(std::move(code)),
      host_(std::move(host)),
      created_at_(now),
      clock_(clock),
      last_activity_(now) {}

core::Time Party::LastActivity() const {
  std::shared_lock lock(mutex_);
  return last_activity_;
}

core::Status Party::AddMember(const std::string& remote_id, const std::string& display_name) {
  std::unique_lock lock(mutex_);
  if (closed_) return core::Error(std::string(kTextPartyNotFound));
  // Fullness is checked before duplicates. A member already in a five-member party who joins again
  // is told the party is full, not that they are already in it.
  if (members_.size() >= static_cast<std::size_t>(kMaxPartyMembers)) return core::Error(std::string(kTextPartyFull));
  if (members_.count(remote_id) != 0) return core::Error(std::string(kTextAlreadyInParty));
  // The member's last_update and the party's activity time come from one clock reading.
  core::Time now = clock_.Now();
  Member member;
  member.remote_id = remote_id;
  member.display_name = display_name;
  member.connected = true;
  member.last_update = now;
  members_.emplace(remote_id, std::move(member));
  last_activity_ = now;
  return core::Status::Ok();
}

void Party::RemoveMember(const std::string& remote_id) {
  std::unique_lock lock(mutex_);
  members_.erase(remote_id);
  // The activity time moves even when no member was erased.
  last_activity_ = clock_.Now();
}

std::optional<Member> Party::GetMember(const std::string& remote_id) const {
  std::shared_lock lock(mutex_);
  auto it = members_.find(remote_id);
  if (it == members_.end()) return std::nullopt;
  return it->second;
}

std::vector<Member> Party::GetMembers() const {
  std::shared_lock lock(mutex_);
  std::vector<Member> out;
  out.reserve(members_.size());
  for (const auto& [id, member] : members_) out.push_back(member);
  return out;
}

core::Status Party::UpdateMemberPosition(const std::string& remote_id, const std::optional<Position>& position,
                                         const std::string& map) {
  std::unique_lock lock(mutex_);
  auto it = members_.find(remote_id);
  if (it == members_.end()) return core::Error(std::string(kTextMemberNotFound));
  core::Time now = clock_.Now();
  it->second.last_position = position;
  it->second.current_map = map;
  it->second.last_update = now;
  last_activity_ = now;
  return core::Status::Ok();
}

// DeletePartyIfEmpty calls this under the registry lock. Testing emptiness and setting closed_
// under the party's lock means a concurrent AddMember either lands first, keeping the party, or
// sees closed_ and fails.
bool Party::CloseIfEmpty() {
  std::unique_lock lock(mutex_);
  if (!members_.empty()) return false;
  closed_ = true;
  return true;
}

void Party::Close() {
  std::unique_lock lock(mutex_);
  closed_ = true;
}

// No lock is taken because host_ is const.
bool Party::IsHost(const std::string& remote_id) const { return host_ == remote_id; }

int Party::GetMemberCount() const {
  std::shared_lock lock(mutex_);
  return static_cast<int>(members_.size());
}

PartyRegistry::PartyRegistry(core::Clock& clock) : clock_(clock) {}

core::Result<std::shared_ptr<Party>> PartyRegistry::CreateParty(const std::string& host_remote_id,
                                                                const std::string&) {
  std::unique_lock lock(mutex_);
  if (parties_.size() >= static_cast<std::size_t>(kCodeSpace)) return core::Error("no party code is free");
  std::string code;
  // Draws until the code is unused. The guard above keeps this loop from running forever once
  // every code is taken.
  do {
    code = GeneratePartyCode();
  } while (parties_.count(code) != 0);
  // The host is recorded but not added as a member; the display name parameter is not used here.
  auto party = std::make_shared<Party>(GenerateID(), code, host_remote_id, clock_.Now(), clock_);
  parties_.emplace(code, party);
  return party;
}

std::shared_ptr<Party> PartyRegistry::GetParty(const std::string& code) const {
  std::shared_lock lock(mutex_);
  auto it = parties_.find(code);
  return it == parties_.end() ? nullptr : it->second;
}

void PartyRegistry::DeleteParty(const std::string& code) {
  std::unique_lock lock(mutex_);
  auto it = parties_.find(code);
  if (it == parties_.end()) return;
  // Closing before erasing makes holders of this shared_ptr get "Party not found" from AddMember.
  it->second->Close();
  parties_.erase(it);
}

bool PartyRegistry::DeletePartyIfEmpty(const std::string& code) {
  std::unique_lock lock(mutex_);
  auto it = parties_.find(code);
  if (it == parties_.end() || !it->second->CloseIfEmpty()) return false;
  parties_.erase(it);
  return true;
}

int PartyRegistry::CleanupInactive() {
  std::unique_lock lock(mutex_);
  const core::Time cutoff = clock_.Now() - kInactiveAfter;
  int deleted = 0;
  for (auto it = parties_.begin(); it != parties_.end();) {
    // The comparison is strict, so a party idle for exactly 24 hours survives this pass.
    if (it->second->LastActivity() < cutoff) {
      it->second->Close();
      it = parties_.erase(it);
      ++deleted;
    } else {
      ++it;
    }
  }
  return deleted;
}

std::size_t PartyRegistry::Count() const {
  std::shared_lock lock(mutex_);
  return parties_.size();
}

RateLimiter::RateLimiter(int max_tokens, core::Duration refill_rate, core::Time now)
    : tokens_(max_tokens), max_tokens_(max_tokens), refill_rate_(refill_rate), last_refill_(now) {}

// With refill 1s, 2.7s elapsed and 3 of 10 tokens: 2 are earned, giving 5, and last_refill_ moves
// to now, dropping the 0.7s. A refill rate of zero or less never refills.
void RateLimiter::Refill(core::Time now) {
  auto elapsed = now - last_refill_;
  if (elapsed >= refill_rate_ && refill_rate_ > core::Duration::zero()) {
    auto earned = elapsed / refill_rate_;
    tokens_ = static_cast<int>(std::min<std::int64_t>(tokens_ + earned, max_tokens_));
    last_refill_ = now;
  }
}

bool RateLimiter::Allow(core::Time now) {
  std::lock_guard lock(mutex_);
  Refill(now);
  if (tokens_ <= 0) return false;
  --tokens_;
  return true;
}

// Still refills, so it can move last_refill_ even though no token is taken.
bool RateLimiter::HasToken(core::Time now) {
  std::lock_guard lock(mutex_);
  Refill(now);
  return tokens_ > 0;
}

// The modulo keeps six digits (1234567 becomes "234567"); the format pads with zeros, so 42
// becomes "000042".
std::string FormatPartyCode(std::uint32_t number) { return fmt::format("{:06}", number % kCodeSpace); }

std::string GeneratePartyCode() { return FormatPartyCode(static_cast<std::uint32_t>(core::RandomBelow(kCodeSpace))); }

std::string GenerateID() { return core::RandomHex(8); }

}  // namespace skelda::party
