#pragma once
// Named moments inside long operations (a send, the filing of a Sent copy)
// at which the interruption tests end the process, and the steps of the
// window mode's start that the start-up bench times.  Only the testing build
// has the hook; in the shipped program a point costs nothing.
#include <functional>
#include <string_view>

namespace tv {

#ifdef TARVELO_TESTING
// Set before any thread that reaches a point starts; never changed after.
void set_test_point_hook(std::function<void(std::string_view name)> hook);
void test_point(std::string_view name);
#else
inline void test_point(std::string_view) {}
#endif

}  // namespace tv
