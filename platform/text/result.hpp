// Result<T, E>: the value of an operation that can fail in an ordinary way.
// g++ 12 has no std::expected; this is the small subset the project needs.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

namespace zz {

// A type of its own for failures, so a Result whose T and E are the same type still knows which
// side is meant.
template <class E>
struct Err {
  E error;
};

// zz::err(e) builds the failing side: `return zz::err(StoreError{...});`
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  // Decay makes err("text") hold a const char* rather than an array.
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // The default U = T lets a braced list build the value. Excluding Result itself keeps this
  // template from taking over copies of a non-const Result.
  template <class U = T,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::decay_t<U>, Result>,
                             int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  // Converts the error, so an Err<const char*> can become a Result whose E is std::string.
  template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
  Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Requires ok(). With NDEBUG the assert is gone, and std::get throws std::bad_variant_access on
  // the wrong side.
  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  // The reference points into this Result, so one taken from a temporary must be used or moved
  // from before the full expression ends.
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  E& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  // Returns a copy of the value; the fallback argument is evaluated even when it is not needed.
  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // Success is the default state, so `return {};` reports it.
  Result() = default;
  template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
  Result(Err<G> e) : e_(std::in_place, std::move(e.error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  // Requires a failure: with NDEBUG nothing checks, and dereferencing an empty optional is
  // undefined.
  E& error() & {
    assert(failed_);
    return *e_;
  }
  const E& error() const& {
    assert(failed_);
    return *e_;
  }
  E&& error() && {
    assert(failed_);
    return std::move(*e_);
  }

 private:
  std::optional<E> e_;
  bool failed_ = false;
};

}  // namespace zz
