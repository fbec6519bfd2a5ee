/*
 * Reads members of parsed JSON in two styles: the free functions answer null, an empty string or
 * no value for anything absent or wrongly typed, while JsonReader leaves the caller's output
 * untouched when a member is absent or null and reports a wrong type as an error naming the
 * prefixed key.
 */
#include "core/json.h"

#include <fmt/format.h>

#include <cstdint>

namespace skelda::core {

const Json* JsonMember(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string JsonString(const Json& object, const char* key) {
  const Json* member = JsonMember(object, key);
  // A wrong-typed member reads as empty, the same as an absent one.
  return member != nullptr && member->is_string() ? member->get<std::string>() : std::string();
}

std::optional<double> JsonNumber(const Json& object, const char* key) {
  const Json* member = JsonMember(object, key);
  if (member == nullptr || !member->is_number()) return std::nullopt;
  return member->get<double>();
}

namespace {

// The member `key` unless it is absent or null.
const Json* Present(const Json& object, const char* key) {
  const Json* member = JsonMember(object, key);
  return member == nullptr || member->is_null() ? nullptr : member;
}

}  // namespace

Status JsonReader::String(const Json& object, const char* key, std::string& out) const {
  const Json* v = Present(object, key);
  // Absent and null both keep out's current value, so callers preset their defaults.
  if (v == nullptr) return Status::Ok();
  if (!v->is_string()) return Mismatch(key, "a string");
  out = v->get<std::string>();
  return Status::Ok();
}

Status JsonReader::Bool(const Json& object, const char* key, bool& out) const {
  const Json* v = Present(object, key);
  if (v == nullptr) return Status::Ok();
  if (!v->is_boolean()) return Mismatch(key, "true or false");
  out = v->get<bool>();
  return Status::Ok();
}

Status JsonReader::Int(const Json& object, const char* key, std::int64_t& out) const {
  const Json* v = Present(object, key);
  if (v == nullptr) return Status::Ok();
  if (v->is_number_integer()) {
    out = v->get<std::int64_t>();
    return Status::Ok();
  }
  // Values above INT64_MAX are held as unsigned and rejected, as are fractions: 3 passes, while
  // 9223372036854775808 and 2.5 give a mismatch.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= INT64_MAX) {
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    return Status::Ok();
  }
  return Mismatch(key, "a whole number");
}

Result<const Json*> JsonReader::Object(const Json& object, const char* key) const {
  const Json* v = Present(object, key);
  // Success with a null pointer means absent, so callers must check the pointer as well as the
  // status.
  if (v == nullptr) return static_cast<const Json*>(nullptr);
  if (!v->is_object()) return Mismatch(key, "an object");
  return v;
}

Error JsonReader::Mismatch(const char* key, const char* what) const {
  return Error(fmt::format("value of \"{}{}\" must be {}", prefix_, key, what));
}

}  // namespace skelda::core
