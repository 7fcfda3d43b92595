// A move-only callable of the library's own, in place of C++23's
// std::move_only_function: what the asynchronous operations take and call once.
#pragma once

#include "sdk/config.h"

#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace velkora::sdk {

template <class Signature>
class Callback;

/// Holds any callable of R(Args...) that may be moved but not copied (a
/// lambda holding a std::unique_ptr, say); empty when default-made. Calling an
/// empty Callback is undefined, as it is for std::move_only_function.
template <class R, class... Args>
class Callback<R(Args...)> {
 public:
  Callback() noexcept = default;  ///< Empty.
  Callback(std::nullptr_t) noexcept {}  ///< Empty (implicit, as std::function's).
  /// Holds f; a null function pointer makes it empty (implicit, as
  /// std::function's).
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Callback> &&
             std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
  Callback(F&& f) {
    using D = std::decay_t<F>;
    if constexpr (std::is_pointer_v<D> || std::is_member_pointer_v<D>) {
      if (f == nullptr) return;  // empty, as std::move_only_function is
    }
    if constexpr (kInline<D>) {
      ::new (static_cast<void*>(&storage_)) D(std::forward<F>(f));
      ops_ = &kInlineOps<D>;
    } else {
      *reinterpret_cast<D**>(&storage_) = new D(std::forward<F>(f));
      ops_ = &kHeapOps<D>;
    }
  }
  /// Takes other's callable; other is left empty.
  Callback(Callback&& other) noexcept : ops_(other.ops_) {
    if (ops_) {
      ops_->move(&other.storage_, &storage_);
      other.ops_ = nullptr;
    }
  }
  /// Drops what it held and takes other's callable; other is left empty.
  Callback& operator=(Callback&& other) noexcept {
    if (this != &other) {
      reset();
      if (other.ops_) {
        other.ops_->move(&other.storage_, &storage_);
        ops_ = std::exchange(other.ops_, nullptr);
      }
    }
    return *this;
  }
  /// Drops what it held.
  Callback& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;
  ~Callback() { reset(); }

  /// Whether it holds a callable.
  explicit operator bool() const noexcept { return ops_ != nullptr; }

  /// Calls the callable held.
  R operator()(Args... args) { return ops_->call(&storage_, std::forward<Args>(args)...); }

 private:
  struct alignas(std::max_align_t) Storage {
    unsigned char bytes[4 * sizeof(void*)];
  };
  struct Ops {
    R (*call)(Storage*, Args&&...);
    void (*move)(Storage* from, Storage* to) noexcept;  // leaves from empty
    void (*destroy)(Storage*) noexcept;
  };
  template <class D>
  static constexpr bool kInline = sizeof(D) <= sizeof(Storage) &&
                                  alignof(Storage) % alignof(D) == 0 &&
                                  std::is_nothrow_move_constructible_v<D>;
  template <class D>
  static constexpr Ops kInlineOps{
      [](Storage* s, Args&&... args) -> R {
        return std::invoke(*std::launder(reinterpret_cast<D*>(s)), std::forward<Args>(args)...);
      },
      [](Storage* from, Storage* to) noexcept {
        D* f = std::launder(reinterpret_cast<D*>(from));
        ::new (static_cast<void*>(to)) D(std::move(*f));
        f->~D();
      },
      [](Storage* s) noexcept { std::launder(reinterpret_cast<D*>(s))->~D(); }};
  template <class D>
  static constexpr Ops kHeapOps{
      [](Storage* s, Args&&... args) -> R {
        return std::invoke(**reinterpret_cast<D**>(s), std::forward<Args>(args)...);
      },
      [](Storage* from, Storage* to) noexcept {
        *reinterpret_cast<D**>(to) = *reinterpret_cast<D**>(from);
      },
      [](Storage* s) noexcept { delete *reinterpret_cast<D**>(s); }};

  void reset() noexcept {
    if (ops_) std::exchange(ops_, nullptr)->destroy(&storage_);
  }

  Storage storage_;
  const Ops* ops_ = nullptr;
};

}  // namespace velkora::sdk
