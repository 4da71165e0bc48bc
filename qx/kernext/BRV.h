// Per-open information records (`BRIXVInfo`): the kernel's side of one
// open of a file, paired for life with one open instance in the segment.
// Records live in pinned kernel memory below 4 GB (the instance keeps the
// record's address in a 4-byte word) and are all chained on one list, so
// that the daemon can cut them loose from their instances when a file
// system, snapshot or fileset goes away (control command 73).
#ifndef QX_KERNEXT_BRV_H
#define QX_KERNEXT_BRV_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/cxi/cxi.h"
#include "qx/kernext/kxHandlers.h"

class OpenInstance;

// `oiP` of a record the clean-up disconnected: all bits set.
const uint32_t VINFO_OI_DISCONNECTED = 0xFFFFFFFFu;

struct BRIXVInfo
{
  uint8_t viInUse;       // an OS open holds the record
  uint8_t disconnected;  // cut loose by the clean-up: freed by its close
  uint8_t viIsNFS;       // opened for the NFS server
  uint8_t rwPageDone;    // pages written through a mapping, flushed at close
  uint32_t openMountVersion;
  int32_t openMountIndex;
  uint32_t oiP;  // the paired instance (kernel address)
  cxiBlockingMutex_t vinfoLockWord;
  BRIXVInfo *vinfoNextP;
  // The group commit of synchronous writes: the range written and not yet
  // committed, what the commit must flush, and the writers.
  int64_t syncStart;
  int64_t syncEnd;
  uint32_t syncFlags;
  int32_t nActiveSyncWriters;  // changed by compare-and-swap only
  int32_t nWaitingSyncWriters;
  cxiWaitEvent_t syncWaitEvent;
  cxiWaitEvent_t secondEvent;
};

// The head of the list of every record, newest first (under VinfoListLock).
extern BRIXVInfo *vinfoListHeadP;

void VinfoInit(BRIXVInfo *vinfoP);
void VinfoTerm(BRIXVInfo *vinfoP);
// A new record paired with the instance and put on the list; 12 without
// pinned memory.
[[nodiscard]] Errno allocVinfo(OpenInstance *oiP);
// The end of one OS open of the record.
void VinfoDiscard(BRIXVInfo *vinfoP);
void vinfoLock(BRIXVInfo *vinfoP);
void vinfoUnlock(BRIXVInfo *vinfoP);
// Detaches the records of a stripe group (all of them for 0), or of one
// snapshot or fileset of it (ids of -1 name none).
void cleanupVinfo(uint32_t sgK, int32_t snapId, int32_t filesetId);
// Records in use that a stripe group's clean-up cut loose (for tests and
// the hooks' figures).
extern uint32_t vinfoInUseDisconnects;

#endif
