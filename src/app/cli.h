// Command line of the skelda executable.
//
// Flags take one or two leading dashes; a string flag takes its value after
// "=" or as the next argument; a boolean is set by its name alone or by
// name=true/false. Parsing stops at the first argument that is not a flag.
#pragma once

#include <string>
#include <vector>

namespace skelda::app {

struct Flags {
  std::string config;
  bool map_window = false;
  std::string remote_id;
  std::string map_name = "customs";
  bool headless = false;
  std::string ui_listen;
};

struct ParseOutcome {
  enum class Kind { kRun, kHelp, kError } kind = Kind::kRun;
  Flags flags;
  std::string message;  // for kError: what was wrong ("flag provided but not defined: -x")
};

ParseOutcome ParseFlags(const std::vector<std::string>& args);
// "Usage of skelda:" and one entry per flag.
std::string UsageText();

}  // namespace skelda::app
