#include "platform/ui_thread.h"

#include <glib.h>

#include <memory>

#include "core/guard.h"

namespace tv {

void post_to_ui(std::function<void()> fn) {
  // Owned by the idle source from here on; its destroy notify frees it.
  auto* heap = std::make_unique<std::function<void()>>(std::move(fn)).release();
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(p);
        // Nothing may cross back into the main loop.
        guarded("posted UI work", *f);
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(p)); });
}

}  // namespace tv
