// Bridge registry: the bound methods the user interface can call, and the
// sink through which the backend sends named events to the page.
//
// The App binds its methods once at start; transports (the desktop web view,
// the loopback WebSocket) look them up by name and run them on the task
// pool, so calls run concurrently. Bind before any transport starts; Call
// and the argument helpers are thread-safe.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace skelda::bridge {

// Takes the JSON array of arguments; answers the JSON result or an Error,
// whose text becomes the page's rejection text unchanged.
using Handler = std::function<core::Result<core::Json>(const core::Json& args)>;

class Registry {
 public:
  void Bind(const std::string& name, Handler handler);
  // Runs the named handler; an unknown name or an escaping exception becomes an Error.
  core::Result<core::Json> Call(const std::string& name, const core::Json& args) const;
  std::vector<std::string> Methods() const;

 private:
  std::map<std::string, Handler> handlers_;
};

// Where events to the page go; a transport implements it.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Emit(const std::string& event, const core::Json& data) = 0;
};

// The envelopes both transports speak. Page -> backend {"id":N,"method":"Name","args":[...]};
// Answer runs the call and gives {"id":N,"result":...} or {"id":N,"error":"text"} ("invalid call"
// when the envelope is malformed). Events are {"event":"name","data":...}.
core::Json Answer(const Registry& registry, const core::Json& call);
core::Json EventEnvelope(const std::string& event, const core::Json& data);
// An envelope as compact JSON text; bytes that are not UTF-8 become U+FFFD.
std::string EnvelopeText(const core::Json& envelope);

// Argument `index` of `args` as T, or an Error naming the method and position.
template <typename T>
core::Result<T> Arg(const core::Json& args, std::size_t index, const char* method);

// A method's outcome as its answer to the page: null when a Status succeeded,
// the value of a Result as JSON, or the error either carries.
core::Result<core::Json> Reply(const core::Status& status);
template <typename T>
core::Result<core::Json> Reply(const core::Result<T>& result) {
  if (!result.ok()) return result.error();
  return core::Json(*result);
}

}  // namespace skelda::bridge
