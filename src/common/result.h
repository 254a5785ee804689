// Result types: errors are values that are passed up explicitly.
#pragma once

#include <optional>
#include <utility>
#include <variant>

namespace converter {

// Success without a value, or an error E. Must be checked.
template <class E>
class [[nodiscard]] Status {
 public:
  Status() = default;                            // success
  Status(E error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  static Status success() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  // Precondition: !ok().
  const E& error() const& { return *error_; }
  E& error() & { return *error_; }
  E take_error() { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

// A value T, or an error E. Must be checked.
template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Precondition: ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T take_value() { return std::move(std::get<0>(v_)); }

  // Precondition: !ok().
  const E& error() const& { return std::get<1>(v_); }
  E take_error() { return std::move(std::get<1>(v_)); }

 private:
  std::variant<T, E> v_;
};

}  // namespace converter
