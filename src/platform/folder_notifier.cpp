/*
 * Builds the path a folder notifier reports for an entry.
 */
#include "platform/folder_notifier.h"

#include <filesystem>

namespace skelda::platform {

std::string NotifiedPath(const std::string& folder, const std::string& name) {
  constexpr char kSeparator = static_cast<char>(std::filesystem::path::preferred_separator);
  // On Windows, '/' and '\\' both count as a separator. An empty folder gives "/name".
  if (!folder.empty() && (folder.back() == '/' || folder.back() == kSeparator)) return folder + name;
  return folder + kSeparator + name;
}

}  // namespace skelda::platform
