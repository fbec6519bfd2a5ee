// LocalPartyService: the local-network party — hosting a party server on this
// machine (the host joins it through the running integration), joining a
// party through the integration's party client, the list of members kept by
// the integration's party events, the status and addresses the page shows.
// Binds StartPartyServer, StopPartyServer, JoinParty, LeaveParty,
// GetPartyStatus, GetPartyMembers, GetPartyServerInfo and GetPublicIP.
//
// Owned by the App, which hands it the running integration through
// `RunningIntegration` and its relay installer for the party events. With the
// hosted provider chosen, the status is the hosted party's. Thread-safe:
// hosting changes are serialised by their own lock (never taken by status
// calls); the state lock is never held across network I/O.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_services.h"
#include "app/config_store.h"
#include "app/hosted_party_service.h"
#include "bridge/registry.h"
#include "core/event_table.h"
#include "core/json.h"
#include "core/logger.h"
#include "integration/collaborators.h"

namespace skelda::integration {
class Integration;
}
namespace skelda::party {
class Server;
}

namespace skelda::app {

// Registers one relay of a running integration's event.
using RelayInstaller = std::function<void(const std::string& event, core::EventCallback callback)>;
// The integration that runs, or nullptr.
using RunningIntegration = std::function<std::shared_ptr<integration::Integration>()>;

class LocalPartyService {
 public:
  LocalPartyService(const AppServices& services, ConfigStore& config, core::Logger& log, bridge::EventSink& page,
                    const HostedPartyService& hosted, RunningIntegration running);
  ~LocalPartyService();

  // The integration's factory of party clients of the local protocol.
  integration::PartyClientFactory ClientFactory() const;
  // Keeps the member list from a starting integration's party events and relays them to the page.
  void InstallRelays(const RelayInstaller& relay);
  // Stops a hosted server; no hosting starts afterwards.
  void Stop();

  core::Result<std::string> StartPartyServer();
  core::Status StopPartyServer();
  core::Status JoinParty(const std::string& server_url, const std::string& party_code);
  core::Status LeaveParty();
  core::Json GetPartyStatus() const;
  core::Json GetPartyMembers() const;
  core::Json GetPartyServerInfo();
  core::Result<std::string> GetPublicIP() const;

  void Bind(bridge::Registry& registry);

 private:
  // Saves `change` of the party settings; a failed write keeps it in memory.
  core::Status SaveParty(const std::function<void(config::Config&)>& change);

  const AppServices& services_;
  ConfigStore& config_;
  core::Logger& log_;
  bridge::EventSink& page_;
  const HostedPartyService& hosted_;
  const RunningIntegration running_;

  std::mutex hosting_mutex_;  // serialises hosting changes; never taken by status calls
  bool closed_ = false;       // set by Stop, under hosting_mutex_

  mutable std::mutex mutex_;  // over the fields below; never held across I/O
  std::shared_ptr<party::Server> server_;
  bool hosting_ = false;
  std::string hosted_code_;
  // Members of the joined party, kept by the relays.
  std::vector<core::Json> members_;
};

}  // namespace skelda::app
