// The stripe group table's mutex and condition variable.  They live in the
// run-time library because the lock manager checks that the mutex is not
// held before it blocks; they are made on first use, so that they exist
// before anything that may take them.
#include "qx/stripe/StripeGroupCfg.h"

#include "qx/stripe/SGHooks.h"
#include "qx/tasking/synch.h"

namespace {
const MutexName StripeGroupTableMutexName = 68;   // "StripeGroupTable"
const CondvarName StripeGroupTableCondName = 27;  // "StripeGroupTable"
}  // namespace

ThMutex &SGTableMutex()
{
  static ThMutex m(StripeGroupTableMutexName);
  return m;
}

ThCond &SGTableCond()
{
  static ThCond c(&SGTableMutex(), StripeGroupTableCondName);
  return c;
}

bool StripeGroupTableMutexHeld()
{
  return SGTableMutex().isLockedByCaller();
}
