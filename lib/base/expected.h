// Result<T>: a value or an Error. std::expected where the compiler supports it (g++ 12 in C++23 mode);
// a minimal stand-in with the same interface elsewhere (clang 14, used for the fuzz build).
// Code returns failures as `return fail(err);` so both forms compile.
#pragma once

#include <type_traits>
#include <utility>

#if __has_include(<expected>)
#include <expected>
#endif

namespace vel {

#if defined(__cpp_lib_expected)

template <class E>
using Unexpected = std::unexpected<E>;
template <class T, class E>
using Expected = std::expected<T, E>;

#else

// Holds the error by value; the rvalue error() moves it out, which Expected's constructor from an
// Unexpected rvalue uses.
template <class E>
class Unexpected {
 public:
  explicit Unexpected(E e) : e_(std::move(e)) {}
  E& error() & { return e_; }
  const E& error() const& { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};

template <class T, class E>
class Expected {
 public:
  using value_type = T;
  using error_type = E;
  // Offered only when T is default-constructible; the value is value-initialized, so a default
  // Result<int> holds 0.
  Expected() requires std::is_default_constructible_v<T> : ok_(true), v_() {}
  // The constraint keeps this forwarding constructor from taking an Expected or an Unexpected<E>,
  // so those go to the copy, move and error constructors.
  template <class U = T>
  requires std::is_constructible_v<T, U&&> &&(!std::is_same_v<std::remove_cvref_t<U>, Expected>)&&(
      !std::is_same_v<std::remove_cvref_t<U>, Unexpected<E> >)Expected(U&& v)
      : ok_(true), v_(std::forward<U>(v)) {}
  // Any Unexpected<G> whose error converts to E makes a failed Expected, as `return fail(err);`
  // needs.
  template <class G>
  Expected(const Unexpected<G>& u) : ok_(false), e_(u.error()) {}
  template <class G>
  Expected(Unexpected<G>&& u) : ok_(false), e_(std::move(u).error()) {}
  // Union members with non-trivial types are not constructed implicitly, so the member that ok_
  // names is built in place.
  Expected(const Expected& o) : ok_(o.ok_) {
    if (ok_)
      new (&v_) T(o.v_);
    else
      new (&e_) E(o.e_);
  }
  Expected(Expected&& o) noexcept : ok_(o.ok_) {
    if (ok_)
      new (&v_) T(std::move(o.v_));
    else
      new (&e_) E(std::move(o.e_));
  }
  // Taking the argument by value lets copy and move assignment share one path: the current member
  // is destroyed, then o's member is moved in.
  Expected& operator=(Expected o) {
    destroy();
    ok_ = o.ok_;
    if (ok_)
      new (&v_) T(std::move(o.v_));
    else
      new (&e_) E(std::move(o.e_));
    return *this;
  }
  ~Expected() { destroy(); }

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  // No accessor checks ok_; callers test has_value() or the bool conversion first.
  T& value() & { return v_; }
  const T& value() const& { return v_; }
  T&& value() && { return std::move(v_); }
  T& operator*() & { return v_; }
  const T& operator*() const& { return v_; }
  T&& operator*() && { return std::move(v_); }
  T* operator->() { return &v_; }
  const T* operator->() const { return &v_; }
  E& error() & { return e_; }
  const E& error() const& { return e_; }
  E&& error() && { return std::move(e_); }
  template <class U>
  T value_or(U&& d) const& {
    // Copies the value when present, otherwise converts `d` to T.
    return ok_ ? v_ : static_cast<T>(std::forward<U>(d));
  }

 private:
  // Only the active member, chosen by ok_, has its destructor run.
  void destroy() {
    if (ok_)
      v_.~T();
    else
      e_.~E();
  }
  bool ok_;
  // T and E share storage; every constructor and assignment above keeps ok_ naming the member that
  // is alive.
  union {
    T v_;
    E e_;
  };
};

// For void the error is an ordinary member, value-initialized even on success, so the implicit
// copy, move and destructor apply.
template <class E>
class Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  Expected() : ok_(true) {}
  template <class G>
  Expected(const Unexpected<G>& u) : ok_(false), e_(u.error()) {}
  template <class G>
  Expected(Unexpected<G>&& u) : ok_(false), e_(std::move(u).error()) {}
  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  // Both do nothing; they let generic code call value() or * on any Result.
  void value() const {}
  void operator*() const {}
  E& error() & { return e_; }
  const E& error() const& { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  bool ok_;
  E e_{};
};

#endif

}  // namespace vel
