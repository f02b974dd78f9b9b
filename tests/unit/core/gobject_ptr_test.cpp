#include <gtest/gtest.h>

#include "core/gobject_ptr.h"

namespace {

// The pointer owns exactly one reference: dropping it neither leaves the
// object alive for good nor takes a reference that belongs to someone else.
TEST(GObjectPtr, DropsExactlyTheOneReferenceItOwns) {
  bool finalized = false;
  GObject* raw = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  g_object_weak_ref(raw, +[](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; }, &finalized);
  g_object_ref(raw);  // a second owner besides the pointer
  {
    tv::GObjectPtr<GObject> owned(raw);
    EXPECT_EQ(owned.get(), raw);
  }
  EXPECT_FALSE(finalized) << "the other owner's reference was taken";
  {
    tv::GObjectPtr<GObject> last(raw);
    last.reset();
    EXPECT_TRUE(finalized) << "the pointer kept the object alive";
  }
}

}  // namespace
