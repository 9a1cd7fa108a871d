#include "foundation/smart_ptr.h"

#include <gtest/gtest.h>

namespace {

struct Counted : ENGINE_OBJECT {
  static inline int destroyed = 0;
  ~Counted() { ++destroyed; }
};

// Reaches the record, to lock it as a holder of the record may.
class LockablePtr : public SmartPtr<Counted> {
 public:
  using SmartPtr<Counted>::SmartPtr;
  void Lock() { record_->count = -1; }
};

TEST(SmartPtr, TheLastShareDeletesByMode) {
  Counted::destroyed = 0;
  {
    SmartPtr<Counted> a(new Counted);
    SmartPtr<Counted> b(a);
    SmartPtr<Counted> c;
    c = b;
    EXPECT_EQ(3, a.Count());
    EXPECT_EQ(a.Get(), c.Get());
    b.Release();
    EXPECT_EQ(nullptr, b.Get());
    EXPECT_EQ(2, a.Count());
    c = a;  // the same record: nothing changes
    EXPECT_EQ(2, a.Count());
  }
  EXPECT_EQ(1, Counted::destroyed);

  Counted::destroyed = 0;
  { SmartPtr<Counted> array(new Counted[3], SmartPtr<Counted>::MODE_DELETE_ARRAY); }
  EXPECT_EQ(3, Counted::destroyed) << "an array is deleted element by element";

  Counted::destroyed = 0;
  Counted kept;
  { SmartPtr<Counted> p(&kept, SmartPtr<Counted>::MODE_KEEP); }
  EXPECT_EQ(0, Counted::destroyed);

  SmartPtr<Counted> p(&kept, SmartPtr<Counted>::MODE_KEEP);
  p.Reset(new Counted);  // -1 keeps the mode: this object is not deleted either
  EXPECT_EQ(SmartPtr<Counted>::MODE_KEEP, p.Mode());
  Counted* leaked = p.Get();
  p.Reset(nullptr, SmartPtr<Counted>::MODE_DELETE);
  EXPECT_EQ(0, Counted::destroyed);
  delete leaked;
}

TEST(SmartPtr, ALockedRecordIsNotShared) {
  Counted::destroyed = 0;
  LockablePtr locked(new Counted);
  locked.Lock();
  SmartPtr<Counted> other(new Counted);
  other = locked;
  EXPECT_NE(locked.Get(), other.Get()) << "the assignment is refused";
  EXPECT_EQ(1, other.Count());
  EXPECT_TRUE(locked.IsLocked());
  locked.Release();  // a locked count moves up to 0: the object goes
  EXPECT_EQ(1, Counted::destroyed);
}

}  // namespace
