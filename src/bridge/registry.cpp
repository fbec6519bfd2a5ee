/*
 * Keeps the named handlers and turns call and event envelopes into JSON. Answer checks the
 * envelope, Registry::Call looks up and runs the handler, and the outcome becomes a result or
 * error field under the caller's id. The Arg specialisations read positional arguments, giving
 * zero-value defaults when an argument is missing.
 */
#include "bridge/registry.h"

#include <fmt/format.h>

#include <cstdint>
#include <exception>

namespace skelda::bridge {

// Binding a name a second time replaces the earlier handler.
void Registry::Bind(const std::string& name, Handler handler) { handlers_[name] = std::move(handler); }

core::Result<core::Json> Registry::Call(const std::string& name, const core::Json& args) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return core::Error(fmt::format("unknown method: {}", name));
  // Any non-array args, for example {"a":1}, reach the handler as an empty array.
  const core::Json& list = args.is_array() ? args : core::Json::array();
  // Only throws derived from std::exception are caught here; their text becomes "Name failed:
  // what".
  try {
    return it->second(list);
  } catch (const std::exception& e) {
    return core::Error(fmt::format("{} failed: {}", name, e.what()));
  }
}

std::vector<std::string> Registry::Methods() const {
  std::vector<std::string> names;
  // std::map iterates in key order, so the names come out sorted.
  for (const auto& [name, handler] : handlers_) names.push_back(name);
  return names;
}

core::Json Answer(const Registry& registry, const core::Json& call) {
  // The id is echoed as given, of any JSON type. It is null when the envelope lacks one or is not
  // an object.
  core::Json id = call.is_object() && call.contains("id") ? call["id"] : core::Json(nullptr);
  if (!call.is_object() || !call.contains("method") || !call["method"].is_string()) {
    return core::Json{{"id", id}, {"error", "invalid call"}};
  }
  // A missing "args" key means no arguments.
  auto result = registry.Call(call["method"].get<std::string>(),
                              call.contains("args") ? call["args"] : core::Json::array());
  core::Json reply{{"id", id}};
  if (result.ok()) {
    reply["result"] = std::move(result).value();
  } else {
    reply["error"] = result.error().message();
  }
  return reply;
}

core::Json EventEnvelope(const std::string& event, const core::Json& data) {
  return core::Json{{"event", event}, {"data", data}};
}

std::string EnvelopeText(const core::Json& envelope) {
  // Gives compact output; the replace handler substitutes invalid UTF-8 instead of throwing.
  return envelope.dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

namespace {

core::Error BadArg(const char* method, std::size_t index, const char* want) {
  // Positions are shown one-based, so index 0 reads "argument 1".
  return core::Error(fmt::format("{}: argument {} must be {}", method, index + 1, want));
}

const core::Json* At(const core::Json& args, std::size_t index) {
  if (!args.is_array() || index >= args.size()) return nullptr;
  return &args[index];
}

}  // namespace

template <>
core::Result<std::string> Arg<std::string>(const core::Json& args, std::size_t index, const char* method) {
  const core::Json* v = At(args, index);
  // A missing or null argument gives the type's zero value instead of an error: "" here, 0.0 and
  // false below.
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return BadArg(method, index, "a string");
  return v->get<std::string>();
}

template <>
core::Result<double> Arg<double>(const core::Json& args, std::size_t index, const char* method) {
  const core::Json* v = At(args, index);
  if (v == nullptr || v->is_null()) return 0.0;
  // is_number accepts integers too, so 3 is read as 3.0.
  if (!v->is_number()) return BadArg(method, index, "a number");
  return v->get<double>();
}

template <>
core::Result<bool> Arg<bool>(const core::Json& args, std::size_t index, const char* method) {
  const core::Json* v = At(args, index);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_boolean()) return BadArg(method, index, "true or false");
  return v->get<bool>();
}

template <>
core::Result<core::Json> Arg<core::Json>(const core::Json& args, std::size_t index, const char*) {
  const core::Json* v = At(args, index);
  // Unlike the typed readers this one never fails: a missing argument gives null, and a present
  // value, null included, is returned as is.
  if (v == nullptr) return core::Json(nullptr);
  return *v;
}

core::Result<core::Json> Reply(const core::Status& status) {
  if (!status.ok()) return status.error();
  return core::Json(nullptr);
}

}  // namespace skelda::bridge
