/*
 * Holds either a value or an error in one object. Result<T, E> keeps a variant whose index 0 is
 * the value and index 1 the error; it is built from a plain T or from the Unexpected wrapper that
 * unexpected() makes. Result<void, E> keeps only an error and a flag. Every accessor asserts which
 * side is held.
 */
#pragma once
// A value or an error, for operations whose failures callers must handle.
// (std::expected is C++23; this is the small subset we need.)
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace vorlind {

template <typename E>
struct Unexpected {
  E error;
};
// The error type is decayed, so passing an lvalue or a const reference still gives an Unexpected
// of the plain type, copied or moved into it.
template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return {std::forward<E>(error)};
}

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  // in_place_index picks the side explicitly, so T and E may even be the same type.
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <typename U>
  Result(Unexpected<U> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(state_); }
  const E& error() const& { assert(!ok()); return std::get<1>(state_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

// Result of an operation that returns nothing on success.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <typename U>
  Result(Unexpected<U> failure) : error_(std::move(failure.error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  E& error() & { assert(failed_); return error_; }
  const E& error() const& { assert(failed_); return error_; }
  E&& error() && { assert(failed_); return std::move(error_); }

 private:
  // E must be default-constructible, since a successful Result<void, E> still holds one.
  E error_{};
  bool failed_ = false;
};

}  // namespace vorlind
