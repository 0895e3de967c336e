// Each misuse below must fail the thread-safety build; without one defined the
// file compiles cleanly, so a refusal is the check's and not a broken header.
#include "internal/base/thread_annotations.h"

namespace stavel::base {

class Guarded {
 public:
  void Fine() {
    UniqueLock l(mu);
    ++n;
    l.Unlock();
    MutexLock o(op);
    MutexLock m(mu);
    bumpLocked();
  }

#if defined(UNGUARDED)
  void Bad() { n = 1; }
#elif defined(CALL_UNLOCKED)
  void Bad() { bumpLocked(); }
#elif defined(AFTER_UNLOCK)
  void Bad() {
    UniqueLock l(mu);
    l.Unlock();
    ++n;
  }
#elif defined(ORDER)
  void Bad() {
    MutexLock m(mu);
    MutexLock o(op);
  }
#endif

 private:
  void bumpLocked() REQUIRES(mu) { ++n; }

  Mutex op ACQUIRED_BEFORE(mu);
  Mutex mu;
  int n GUARDED_BY(mu) = 0;
};

}  // namespace stavel::base
