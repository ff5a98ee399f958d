#pragma once

#include <string>
#include <utility>
#include <variant>

#include "netfilter/export.h"

namespace netfilter {

/// A failure as a value: which step failed, the errno it failed with, and
/// the whole message a caller prints unchanged.
class NETFILTER_API Error {
 public:
  /// A failure of `step` with errno `code` (0 when there is none), reading `text`.
  Error(std::string step, int code, std::string text) : step_(std::move(step)), code_(code), text_(std::move(text)) {}

  /// The step that failed, for example "bind queue 3" or "set queue 3 flag gso".
  [[nodiscard]] const std::string& step() const { return step_; }
  /// The errno the step failed with; 0 when the failure had none.
  [[nodiscard]] int code() const { return code_; }
  /// The message: what failed, why and, where the cause is known, what to do.
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::string step_;
  int code_;
  std::string text_;
};

/// Either a ready value or the Error that kept it from being made; read as
/// std::expected<T, Error> is. Asking for the value of a failure, or the
/// error of a success, throws std::bad_variant_access: check first.
template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = Error;

  /// A success.
  Result(T value) : outcome_(std::move(value)) {}  // NOLINT(google-explicit-constructor): reads like a return
  /// A failure.
  Result(Error error) : outcome_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  /// A success made in place from `args`.
  template <typename... Args>
  explicit Result(std::in_place_t /*in_place*/, Args&&... args)
      : outcome_(std::in_place_type<T>, std::forward<Args>(args)...) {}

  /// Whether this holds a value.
  [[nodiscard]] bool has_value() const noexcept { return std::holds_alternative<T>(outcome_); }
  explicit operator bool() const noexcept { return has_value(); }

  /// The value.
  [[nodiscard]] T& value() & { return std::get<T>(outcome_); }
  [[nodiscard]] const T& value() const& { return std::get<T>(outcome_); }
  /// Moves the value out.
  [[nodiscard]] T&& value() && { return std::get<T>(std::move(outcome_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  /// The value, or `fallback` when this is a failure.
  template <typename U>
  [[nodiscard]] T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }
  template <typename U>
  [[nodiscard]] T value_or(U&& fallback) && {
    return has_value() ? std::move(*this).value() : static_cast<T>(std::forward<U>(fallback));
  }

  /// The failure.
  [[nodiscard]] const Error& error() const& { return std::get<Error>(outcome_); }
  [[nodiscard]] Error&& error() && { return std::get<Error>(std::move(outcome_)); }

 private:
  std::variant<T, Error> outcome_;
};

/// The outcome of an operation that gives no value, read as
/// std::expected<void, Error> is: success, or its Error.
class [[nodiscard]] Status {
 public:
  using error_type = Error;

  /// A success.
  Status() = default;
  /// A failure.
  Status(Error error) : outcome_(std::move(error)) {}  // NOLINT(google-explicit-constructor): reads like a return

  /// Whether the operation succeeded.
  [[nodiscard]] bool has_value() const noexcept { return std::holds_alternative<std::monostate>(outcome_); }
  explicit operator bool() const noexcept { return has_value(); }

  /// The failure; asking for it after a success throws std::bad_variant_access.
  [[nodiscard]] const Error& error() const& { return std::get<Error>(outcome_); }
  [[nodiscard]] Error&& error() && { return std::get<Error>(std::move(outcome_)); }

 private:
  std::variant<std::monostate, Error> outcome_;
};

}  // namespace netfilter
