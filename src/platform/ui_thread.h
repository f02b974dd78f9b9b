#pragma once
// Hands work to the GTK thread.  GTK objects are touched only there; other
// threads post and never wait.  Posted work runs in posting order.
#include <functional>

namespace tv {

void post_to_ui(std::function<void()> fn);

}  // namespace tv
