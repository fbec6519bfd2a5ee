// Error values and Result<T>: how every component reports failure.
//
// No exception crosses a component boundary. A failing function returns a
// core::Error (or a Result<T> holding one); Wrap adds context in the
// "context: cause" form, so texts read like "failed to read config file: no such file".
// Values are plain data and safe to copy between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace skelda::core {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  bool operator==(const Error& other) const = default;

 private:
  std::string message_;
};

// "context: cause".
Error Wrap(std::string_view context, const Error& cause);

// The system's text for an errno value, first letter in lower case as this
// system's error texts read: "no such file or directory".
std::string ErrnoText(int err);
// "<what>: <ErrnoText(err)>".
Error ErrnoError(std::string_view what, int err);

// Either a value or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::move(value)) {}          // NOLINT(runtime/explicit)
  Result(Error error) : data_(std::move(error)) {}      // NOLINT(runtime/explicit)
  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  const Error& error() const { return std::get<1>(data_); }

 private:
  std::variant<T, Error> data_;
};

// Success or an Error, for functions with no value to answer.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT(runtime/explicit)
  static Status Ok() { return Status(); }
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace skelda::core
