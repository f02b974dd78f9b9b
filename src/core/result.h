#pragma once
// Errors are values: every fallible step returns Result<T>, whose error is
// the text a command answers with.
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace tv {

// A std::expected that may not be dropped: an ignored Result is an error
// nobody answered.  libstdc++'s expected carries no [[nodiscard]], hence the
// thin class; it adds no state and behaves as the expected it wraps.
template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
  using Base = std::expected<T, std::string>;

 public:
  using Base::Base;
  using Base::operator=;
  // Inherited constructors are not considered when a Result is built from
  // its own base, so a plain expected needs these to convert.
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

template <class... A>
std::unexpected<std::string> failf(fmt::format_string<A...> f, A&&... a) {
  return std::unexpected<std::string>(fmt::format(f, std::forward<A>(a)...));
}

}  // namespace tv

// Propagate an error from an expression returning Result/Status.
#define TV_TRY(expr)                                              \
  do {                                                            \
    auto&& tv_try_r_ = (expr);                                    \
    if (!tv_try_r_) return std::unexpected(tv_try_r_.error());    \
  } while (0)

#define TV_CONCAT_(a, b) a##b
#define TV_CONCAT(a, b) TV_CONCAT_(a, b)
// Bind the value of a Result to `var`, or return its error.
#define TV_ASSIGN(var, expr)                                                   \
  auto&& TV_CONCAT(tv_assign_, __LINE__) = (expr);                             \
  if (!TV_CONCAT(tv_assign_, __LINE__))                                        \
    return std::unexpected(TV_CONCAT(tv_assign_, __LINE__).error());           \
  var = std::move(*TV_CONCAT(tv_assign_, __LINE__))
