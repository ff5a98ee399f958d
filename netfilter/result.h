#pragma once

#include <string>
#include <utility>
#include <variant>

namespace netfilter {

/// A failure as a value: the text a caller prints unchanged.
struct Error {
  std::string text;
};

/// Either a ready value or the Error that kept it from being made.
template <typename T>
class Result {
 public:
  /// A success.
  Result(T value) : outcome_(std::move(value)) {}  // NOLINT(google-explicit-constructor): reads like a return
  /// A failure.
  Result(Error error) : outcome_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  /// Whether this holds a value.
  [[nodiscard]] bool ok() const { return std::holds_alternative<T>(outcome_); }
  explicit operator bool() const { return ok(); }

  /// The value; only when ok().
  T& value() & { return std::get<T>(outcome_); }
  /// Moves the value out; only when ok().
  T&& value() && { return std::get<T>(std::move(outcome_)); }
  T* operator->() { return &value(); }

  /// The failure's text; only when !ok().
  [[nodiscard]] const std::string& error() const { return std::get<Error>(outcome_).text; }

 private:
  std::variant<T, Error> outcome_;
};

}  // namespace netfilter
