#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace netfilter {

/// A failure as a value: which step failed, the errno it failed with, and
/// the whole message a caller prints unchanged.
class Error {
 public:
  /// A failure of `step` with errno `code` (0 when there is none), reading `text`.
  Error(std::string step, int code, std::string text) : step_(std::move(step)), code_(code), text_(std::move(text)) {}

  /// The step that failed, for example "create queue 3" or "set flag gso".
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

/// Either a ready value or the Error that kept it from being made.
template <typename T>
class Result {
 public:
  /// A success.
  Result(T value) : outcome_(std::move(value)) {}  // NOLINT(google-explicit-constructor): reads like a return
  /// A failure.
  Result(Error error) : outcome_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  /// A success made in place from `args`.
  template <typename... Args>
  explicit Result(std::in_place_t /*in_place*/, Args&&... args)
      : outcome_(std::in_place_type<T>, std::forward<Args>(args)...) {}

  /// Whether this holds a value.
  [[nodiscard]] bool ok() const { return std::holds_alternative<T>(outcome_); }
  explicit operator bool() const { return ok(); }

  /// The value; only when ok().
  T& value() & { return std::get<T>(outcome_); }
  [[nodiscard]] const T& value() const& { return std::get<T>(outcome_); }
  /// Moves the value out; only when ok().
  T&& value() && { return std::get<T>(std::move(outcome_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  /// The failure; only when !ok().
  [[nodiscard]] const Error& failure() const { return std::get<Error>(outcome_); }
  /// The failure's text; only when !ok().
  [[nodiscard]] const std::string& error() const { return failure().text(); }

 private:
  std::variant<T, Error> outcome_;
};

/// The outcome of an operation that gives no value: success, or its Error.
class [[nodiscard]] Status {
 public:
  /// A success.
  Status() = default;
  /// A failure.
  Status(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor): reads like a return

  /// Whether the operation succeeded.
  [[nodiscard]] bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  /// The failure; only when !ok().
  [[nodiscard]] const Error& failure() const { return *error_; }
  /// The failure's text; only when !ok().
  [[nodiscard]] const std::string& error() const { return error_->text(); }

 private:
  std::optional<Error> error_;
};

}  // namespace netfilter
