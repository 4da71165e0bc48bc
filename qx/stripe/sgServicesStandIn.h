// STAND-IN until the file system manager, stripe group panics and
// exceptions, the stripe group table, the recovery log, the SAN service and
// the file cache exist: what the stripe group object and its replicated
// I/O ask of them.  Each call goes through a table that tests replace.
// By default a failed disk is marked Unavailable in the descriptor and the
// report succeeds, a panic marks the stripe group panicked (the first one
// records its reason), the log tail advances at once, and the SAN
// controller state is an empty record.
#ifndef QX_STRIPE_SGSERVICESSTANDIN_H
#define QX_STRIPE_SGSERVICESSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/synch.h"

class StripeGroup;

struct SGServices
{
  // `StripeGroup::SGDiskFailed`: reports disks failed; 0 when they are
  // marked down.
  Errno (*SGDiskFailed)(StripeGroup *sgP, int count, const int *diskIndices, const Errno *errs);
  // `StripeGroup::SGPanic`.
  void (*SGPanic)(StripeGroup *sgP, const char *file, int line, Errno err, int reason, int msg);
  // `LogFile::advanceLogTail` of the stripe group's log.
  Errno (*advanceLogTail)(StripeGroup *sgP, int64_t target);
  // `StripeGroup::startFluxarMdc`: 0, 56 when the state exists, or an error.
  Errno (*startFluxarMdc)(StripeGroup *sgP);
};

Errno sgDiskFailedDefault(StripeGroup *sgP, int count, const int *diskIndices, const Errno *errs);
void sgPanicDefault(StripeGroup *sgP, const char *file, int line, Errno err, int reason, int msg);
Errno advanceLogTailDefault(StripeGroup *sgP, int64_t target);
Errno startFluxarMdcDefault(StripeGroup *sgP);

extern SGServices sgServices;
// Puts the defaults back.
void resetSGServices();

// `StripeGroupCfg::SGTableMutex`, the stripe group table's mutex.
ThMutex &SGTableMutex();
bool StripeGroupTableMutexHeld();

// `GlobalFS`: the open-file cache limit (files) and the charge of one open
// file against the file cache.
int GlobalFSFileCacheLimit();
int GlobalFSOpenFileCharge();

#endif
