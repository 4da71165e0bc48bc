// STAND-INS for the lock manager's start-up calls that are not built yet.
// Each succeeds unless the failure knob (standInKnob.h) names its exit
// code; nothing is set up.  The two steps of SharedHashTab::Initialize
// (qx/lockmgr), RevokeTab::Initialize and RecLockInit (knob 119), are
// defined here too.
#ifndef QX_BRIXD_LOCKMGRSTANDIN_H
#define QX_BRIXD_LOCKMGRSTANDIN_H

#include "qx/classes/basic/Errno.h"

// The byte-range lock component.  Knob: 124.
class BRL
{
 public:
  static Errno Initialize();
};

// The record-lock (fcntl) revoke machinery.  Knob: 125.
Errno RecLockInitialize();

// The global byte-range lock slots.  Knob: 131.
class BRLock
{
 public:
  static Errno brClassInit();
};

#endif
