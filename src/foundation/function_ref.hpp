// A typed reference to a callable, for workers that are called back while
// the call that received them runs: no allocation, no ownership.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace vemi {

template <class Signature> class FunctionRef;

template <class R, class... Args> class FunctionRef<R(Args...)> {
public:
  // The requires-clause keeps FunctionRef itself out, which clang-tidy 14
  // does not see.
  // NOLINTBEGIN(bugprone-forwarding-reference-overload)
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
           std::is_invocable_r_v<R, F &, Args...>) FunctionRef(F &&callable)
  noexcept // NOLINT(google-explicit-constructor)
      : object_(const_cast<void *>(static_cast<const void *>(std::addressof(callable)))),
        call_([](void *object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F> *>(object))(std::forward<Args>(args)...);
        }) {}
  // NOLINTEND(bugprone-forwarding-reference-overload)

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
  void *object_;
  R (*call_)(void *, Args...);
};

} // namespace vemi
