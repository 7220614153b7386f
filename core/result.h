// Errors as values: every fallible operation returns qv::Result<T, E>, a
// tl::expected that the compiler refuses to let callers silently drop.
#pragma once

#include <tl/expected.hpp>

#include <utility>

namespace qv {

template <class T, class E>
class [[nodiscard]] Result : public tl::expected<T, E> {
 public:
  using tl::expected<T, E>::expected;
  using Base = tl::expected<T, E>;

  Result(const Base& b) : Base(b) {}        // NOLINT(google-explicit-constructor)
  Result(Base&& b) : Base(std::move(b)) {}  // NOLINT(google-explicit-constructor)
};

// Wraps an error for returning from a function whose result is Result<T, E>.
template <class E>
[[nodiscard]] auto Err(E&& e) {
  return tl::make_unexpected(std::forward<E>(e));
}

}  // namespace qv

// Propagates the error of a Result-returning expression; otherwise yields
// nothing. Use QV_ASSIGN_OR_RETURN when the value is needed.
#define QV_TRY(expr)                                                \
  do {                                                              \
    auto qv_try_r_ = (expr);                                        \
    if (!qv_try_r_) return ::qv::Err(std::move(qv_try_r_).error()); \
  } while (0)

#define QV_CONCAT_INNER_(a, b) a##b
#define QV_CONCAT_(a, b) QV_CONCAT_INNER_(a, b)
#define QV_ASSIGN_OR_RETURN(lhs, expr) \
  QV_ASSIGN_OR_RETURN_IMPL_(QV_CONCAT_(qv_aor_, __LINE__), lhs, expr)
#define QV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)     \
  auto tmp = (expr);                                  \
  if (!tmp) return ::qv::Err(std::move(tmp).error()); \
  lhs = std::move(*tmp)
