/*
 * Routes each named test point to one process-wide hook that the tests install; when no hook is
 * set, a point does nothing.
 */
#include "core/test_points.h"

namespace tv {

#ifdef TARVELO_TESTING

namespace {

std::function<void(std::string_view)>& test_point_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

}  // namespace

void set_test_point_hook(std::function<void(std::string_view name)> hook) {
  test_point_hook() = std::move(hook);
}

void test_point(std::string_view name) {
  if (const auto& hook = test_point_hook()) hook(name);
}

#endif

}  // namespace tv
