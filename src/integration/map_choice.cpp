/*
 * Returns the first non-empty of three map names, taking the logs before the file name and the
 * file name before the manual choice, and records which source won; when all three are empty it
 * returns an empty choice.
 */
#include "integration/map_choice.h"

namespace skelda::integration {

MapChoice ChooseMap(std::string_view from_logs, std::string_view from_file_name, std::string_view manual) {
  if (!from_logs.empty()) return {std::string(from_logs), "logs"};
  if (!from_file_name.empty()) return {std::string(from_file_name), "filename"};
  if (!manual.empty()) return {std::string(manual), "manual"};
  return {};
}

}  // namespace skelda::integration
