// The JSON type used across the system (nlohmann's ordered_json, so objects
// keep their keys in the order they were written) and the one set of field
// readers every component uses.
//
// Lenient readers, for messages from peers: an absent member, or one of
// another type, reads as nothing. ReadField, for stored records and service
// answers: an absent or null member leaves the target as it is, a member of
// another type is an error naming the key. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace skelda::core {

using Json = nlohmann::ordered_json;

// The member `key` of an object, or nullptr (absent, or `object` is not an object).
const Json* JsonMember(const Json& object, const char* key);
// The member as text, or "" when absent or not a text.
std::string JsonString(const Json& object, const char* key);
// The member as a number, or nothing when absent or not a number.
std::optional<double> JsonNumber(const Json& object, const char* key);

// Reads `key` into `out` (std::string, bool or an integer type).
template <typename T>
Status ReadField(const Json& object, const char* key, T* out) {
  const Json* member = JsonMember(object, key);
  if (member == nullptr || member->is_null()) return {};
  if constexpr (std::is_same_v<T, std::string>) {
    if (!member->is_string()) return Error(std::string(key) + " is not a string");
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!member->is_boolean()) return Error(std::string(key) + " is not a boolean");
  } else {
    static_assert(std::is_integral_v<T>, "ReadField reads texts, booleans and integers");
    if (!member->is_number_integer()) return Error(std::string(key) + " is not an integer");
  }
  try {
    *out = member->get<T>();
  } catch (const Json::exception& e) {  // an integer out of the target's range
    return Error(e.what());
  }
  return {};
}

// Strict reader for settings the user wrote: an absent or null member leaves
// the target as it is; a member of another type is an error that names the
// key with its path ("value of \"update.checkIntervalHours\" must be a whole
// number").
class JsonReader {
 public:
  explicit JsonReader(std::string prefix = "") : prefix_(std::move(prefix)) {}

  Status String(const Json& object, const char* key, std::string& out) const;
  Status Bool(const Json& object, const char* key, bool& out) const;
  Status Int(const Json& object, const char* key, std::int64_t& out) const;
  // The nested object at `key`, or nullptr when absent or null.
  Result<const Json*> Object(const Json& object, const char* key) const;
  // A reader for the members of the object at `key`.
  JsonReader Nested(const char* key) const { return JsonReader(prefix_ + key + "."); }
  Error Mismatch(const char* key, const char* what) const;

 private:
  std::string prefix_;
};

}  // namespace skelda::core

// Returns the error of a Status-valued expression from the enclosing function.
#define SKELDA_RETURN_IF_ERROR(expr)                    \
  do {                                                  \
    if (::skelda::core::Status status_ = (expr); !status_.ok()) \
      return status_.error();                           \
  } while (0)
