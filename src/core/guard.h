#pragma once
// Stops exceptions where the program meets code that cannot take them: a C
// or GTK callback, the top of a thread, a pool task.  An exception leaving a
// C callback is undefined behaviour and one leaving a thread ends the
// process; under a guard it ends only the one call, with a line on stderr.
#include <exception>
#include <type_traits>
#include <utility>

namespace tv {

// Writes "internal error in <where>: <what>" to stderr.
void report_internal_error(const char* where, const char* what) noexcept;

// Runs f, which returns nothing; what it throws is reported and dropped.
template <class F>
void guarded(const char* where, F&& f) noexcept {
  static_assert(std::is_void_v<std::invoke_result_t<F>>,
                "a guarded body that returns a value needs the form with a fallback");
  try {
    std::forward<F>(f)();
  } catch (const std::exception& e) {
    report_internal_error(where, e.what());
  } catch (...) {
    report_internal_error(where, "unknown exception");
  }
}

// Runs f and returns its value; when f throws, the throw is reported and
// `on_error` is returned (the answer the C caller gets for a failure).
template <class R, class F>
R guarded(const char* where, R on_error, F&& f) noexcept {
  static_assert(std::is_nothrow_move_constructible_v<R>);
  try {
    return std::forward<F>(f)();
  } catch (const std::exception& e) {
    report_internal_error(where, e.what());
  } catch (...) {
    report_internal_error(where, "unknown exception");
  }
  return on_error;
}

}  // namespace tv
