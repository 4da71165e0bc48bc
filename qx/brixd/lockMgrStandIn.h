// STAND-IN until the lock manager exists: its start-up calls.  Each
// succeeds unless the failure knob (standInKnob.h) names its exit code;
// nothing is set up.  SharedHashTab::Initialize (knob 119), a member of
// the stand-in struct of qx/tasking/mbTables.h, is defined here too.
#ifndef QX_BRIXD_LOCKMGRSTANDIN_H
#define QX_BRIXD_LOCKMGRSTANDIN_H

#include "qx/classes/basic/Errno.h"

// The byte-range lock component.  Knob: 124.
class BRL
{
 public:
  [[nodiscard]] static Errno Initialize();
};

// The record-lock (fcntl) revoke machinery.  Knob: 125.
[[nodiscard]] Errno RecLockInitialize();

// The global byte-range lock slots.  Knob: 131.
class BRLock
{
 public:
  [[nodiscard]] static Errno brClassInit();
};

#endif
