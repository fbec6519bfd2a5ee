/*
 * Parses the skelda command line against one fixed flag table and renders the usage text from that
 * same table. ParseFlags reads arguments left to right. For each one it strips one or two dashes
 * and splits off an optional "=value". It then looks the name up in kFlags and passes string
 * values to Assign and boolean values to AssignBool. Help returns kHelp at once, and any syntax or
 * lookup problem returns kError with a message. Flags that are never given keep the defaults of
 * the Flags struct.
 */
#include "app/cli.h"

#include <functional>

namespace skelda::app {

namespace {

struct FlagSpec {
  const char* name;
  bool is_bool;
  const char* help;
  const char* default_text;  // shown as (default "...") when non-empty
};

// ParseFlags looks names up in this table and UsageText prints it. A new flag also needs a branch
// in Assign or AssignBool, because a table entry alone stores nothing.
constexpr FlagSpec kFlags[] = {
    {"config", false, "Path to configuration file", ""},
    {"headless", true, "Run without a window; serve the user interface over the loopback bridge", ""},
    {"map-name", false, "Initial map to display (used in map-window mode)", "customs"},
    {"map-window", true, "Open as a standalone party map window", ""},
    {"remote-id", false, "Cartograph Remote ID (used in map-window mode)", ""},
    {"ui-listen", false, "Address of the loopback bridge, HOST:PORT (port 0 picks a free one)", ""},
};

void Assign(Flags& flags, const std::string& name, const std::string& value) {
  if (name == "config") flags.config = value;
  if (name == "map-name") flags.map_name = value;
  if (name == "remote-id") flags.remote_id = value;
  if (name == "ui-listen") flags.ui_listen = value;
}

void AssignBool(Flags& flags, const std::string& name, bool value) {
  if (name == "map-window") flags.map_window = value;
  if (name == "headless") flags.headless = value;
}

}  // namespace

std::string UsageText() {
  std::string text = "Usage of skelda:\n";
  for (const auto& flag : kFlags) {
    text += std::string("  -") + flag.name + (flag.is_bool ? "" : " string") + "\n    \t" + flag.help;
    // Only entries with a non-empty default get the suffix, so map-name prints (default "customs")
    // and the other flags print none.
    if (*flag.default_text != '\0') text += std::string(" (default \"") + flag.default_text + "\")";
    text += "\n";
  }
  return text;
}

ParseOutcome ParseFlags(const std::vector<std::string>& args) {
  ParseOutcome out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is shorter than two characters, so it also ends parsing rather than being
    // rejected.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag ends parsing
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends parsing
    std::string body = arg.substr(dashes);
    // Rejects forms such as "---x" and "-=x".
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return {ParseOutcome::Kind::kError, {}, "bad flag syntax: " + arg};
    }
    std::string name = body;
    std::string value;
    bool has_value = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    // Checked before the table lookup, so "-h", "--help" and even "-help=x" ask for help without a
    // table entry.
    if (name == "help" || name == "h") return {ParseOutcome::Kind::kHelp, {}, ""};
    const FlagSpec* spec = nullptr;
    for (const auto& f : kFlags) {
      if (name == f.name) spec = &f;
    }
    if (spec == nullptr) return {ParseOutcome::Kind::kError, {}, "flag provided but not defined: -" + name};
    if (spec->is_bool) {
      // A boolean never takes the next argument. With "-headless false", headless is set to true,
      // and "false" then ends parsing as a non-flag.
      bool on = true;
      if (has_value) {
        if (value == "true" || value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "True") {
          on = true;
        } else if (value == "false" || value == "0" || value == "f" || value == "F" || value == "FALSE" ||
                   value == "False") {
          on = false;
        } else {
          return {ParseOutcome::Kind::kError, {}, "invalid boolean value \"" + value + "\" for -" + name};
        }
      }
      AssignBool(out.flags, name, on);
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return {ParseOutcome::Kind::kError, {}, "flag needs an argument: -" + name};
      // The next argument is taken even when it looks like a flag, so "-config -headless" sets
      // config to "-headless".
      value = args[++i];
    }
    Assign(out.flags, name, value);
  }
  return out;
}

}  // namespace skelda::app
