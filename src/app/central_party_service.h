// CentralPartyService: the central party service — connecting under the
// permanent party client ID (generated and saved on the first connect),
// friends and friend requests, parties, invitations, positions (the player's
// own sent, the members' drawn on the overlay), and the cached picture of all
// of it that the page reads. Binds the page's central-party methods.
//
// Owned by the App. Thread-safe: connects and disconnects are serialised by
// their own lock (never taken by status calls); the state lock guards the
// cached picture and the client pointers and is never held across network
// I/O. Callbacks of a client that is no longer the current one change nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/app_services.h"
#include "app/config_store.h"
#include "app/overlay_service.h"
#include "bridge/registry.h"
#include "core/json.h"
#include "core/logger.h"

namespace skelda::party {
class CentralClient;
}
namespace skelda::position {
struct PositionData;
}

namespace skelda::app {

class CentralPartyService {
 public:
  CentralPartyService(const AppServices& services, ConfigStore& config, core::Logger& log, bridge::EventSink& page,
                      OverlayService& overlay);
  ~CentralPartyService();

  core::Status ConnectToPartyServer(const std::string& display_name);
  core::Status DisconnectFromPartyServer();
  core::Result<std::string> CreateCentralParty();
  core::Status JoinCentralParty(const std::string& code);
  core::Status LeaveCentralParty();
  core::Json GetCentralPartyStatus() const;
  core::Json GetCentralPartyMembers() const;
  core::Result<core::Json> GetFriends();
  core::Status AddFriend(const std::string& client_id);
  core::Status RemoveFriend(const std::string& client_id);
  core::Status AcceptFriendRequest(const std::string& client_id);
  core::Status DeclineFriendRequest(const std::string& client_id);
  core::Status CancelFriendRequest(const std::string& client_id);
  core::Status GetPendingFriendRequests();
  core::Json GetIncomingFriendRequests() const;
  core::Json GetOutgoingFriendRequests() const;
  core::Status InviteFriendToParty(const std::string& client_id);
  core::Status CancelPartyInvite(const std::string& client_id);
  core::Json GetPendingInvites() const;
  // Sends a position to the party; nothing happens outside one.
  core::Status SendPositionToParty(const std::string& map, double x, double y, double z, double rotation);
  // SendPositionToParty for a processed screenshot; failures in a party are logged.
  void SendProcessedPositionToParty(const position::PositionData& position);

  // Disconnects the client and waits for its tasks; none connects afterwards.
  void Stop();

  void Bind(bridge::Registry& registry);

 private:
  class Events;
  // The client when the precondition holds (registered, or in a party), else
  // nullptr with `refusal` set.
  std::shared_ptr<party::CentralClient> CentralClientFor(bool need_party, core::Status& refusal) const;
  core::Status AnswerPartyInvite(const std::string& code, bool accept);
  // Ends a connect still dialling; `for_good` also refuses every later connect.
  void EndCentralDial(bool for_good);

  const AppServices& services_;
  ConfigStore& config_;
  core::Logger& log_;
  bridge::EventSink& page_;
  OverlayService& overlay_;

  struct CentralParty {
    std::shared_ptr<party::CentralClient> client;
    // The client of a connect still dialling, for a disconnect or shutdown to abort.
    std::shared_ptr<party::CentralClient> dialling;
    bool closed = false;  // at shutdown: no connect begins afterwards
    // Moves on with every new client and every disconnect: callbacks of
    // another generation's client change nothing.
    std::uint64_t generation = 0;
    std::string own_client_id, own_display_name;  // as registered
    bool connected = false;
    bool registered = false;
    bool in_party = false;
    std::string party_code;
    bool is_host = false;
    std::vector<core::Json> members, friends, pending_invites, incoming_requests, outgoing_requests;
    // Clears the party part (code, leadership, members).
    void LeaveParty();
  };
  std::mutex central_connect_mutex_;  // serialises connects and disconnects
  mutable std::shared_mutex mutex_;   // over central_; never held across I/O
  CentralParty central_;
};

}  // namespace skelda::app
