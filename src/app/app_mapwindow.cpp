// What the map window is opened with: the App's side of MapWindowLinks.
#include "app/app.h"

namespace skelda::app {

std::string App::RemoteIdForLinks() const {
  const auto current = CurrentConfig();
  return current && config::IsRemoteIdSet(current->remote_id) ? current->remote_id : std::string();
}

std::string App::CurrentMapForLinks() const {
  const integration::IntegrationStatus status = Status().integration;
  for (const std::string* candidate :
       {&status.current_normalized_map, &status.current_map, &status.manual_map_override}) {
    if (!candidate->empty()) return *candidate;
  }
  return std::string();
}

}  // namespace skelda::app
