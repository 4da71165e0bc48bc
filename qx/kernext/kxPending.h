// Stand-ins for module services whose subsystems are not built yet.  Each
// entry here is replaced by the real class or function when its subsystem
// lands; until then init and term hooks do nothing and succeed, and the
// control commands answer -1 with errno ENOSYS.
#ifndef QX_KERNEXT_KXPENDING_H
#define QX_KERNEXT_KXPENDING_H

#include <stdint.h>
#include "qx/cxi/cxi.h"

// Kernel shared-memory bookkeeping.
struct cxiMemoryMapping_t
{
  uint32_t vaddr;
  uint32_t kvaddr;
  uint32_t kBytes;
  int16_t vindex;
  uint16_t unused;
};
static_assert(sizeof(cxiMemoryMapping_t) == 16);

// A layer blocking mutex (44 bytes, opaque to the module).
struct cxiBlockingMutex_t
{
  uint8_t opaque[44];
};
static_assert(sizeof(cxiBlockingMutex_t) == 44);

struct cxiArchInfo_t
{
  int32_t spinLimit;
};

extern int32_t CanMapSharedSeg;
extern int32_t NeedToUnmapSharedSeg;
extern int32_t SegmentHoldCount;
extern void *brix_mount_list;
extern void *BRIXAddrSpace;
extern cxiMemoryMapping_t kxMapping[8];
extern int32_t kxMappingCount;
extern cxiBlockingMutex_t pelix_mounts_lock;
extern cxiBlockingMutex_t SegmentLock;
extern cxiBlockingMutex_t pelix_nfs_lock;
extern cxiArchInfo_t ArchInfo;
extern int32_t AssertedTh;

// The module memory pool; constructed and destroyed explicitly, in the
// module's fixed static order.
class MemPool
{
 public:
  void construct() {}
  void destruct() {}
  void Init() {}
  void Cleanup() {}
};
extern MemPool pool;

// The kernel's DMAPI session list.
class dmKxSessionList
{
 public:
  void construct() {}
  void destruct() {}
};
extern dmKxSessionList dmKxSession;

class kovaNode_t
{
 public:
  static void classInit() {}
  static void classHashTerm() {}
};
class DiskSched
{
 public:
  static void initModule() {}
  static void termModule() {}
};
class Thread
{
 public:
  static void initModule() {}
  static void termModule() {}
};
class Mailbox
{
 public:
  static void initModule() {}
  static void termModule() {}
};

inline void brix_lock_init() {}
inline void brix_lock_term() {}
inline void VFSStats_clearEnabled() {}
inline void VFSStats_reset() {}
inline void InitAtomicOps() {}
inline void SetSysdepMutexValues(void *, void *) { ArchInfo.spinLimit = 1; }
inline void RecLocModuleInit() {}
inline void RecLocModuleTerm() {}
inline void kxQuiesceInit() {}
inline int NFSWatchKprocInit() { return 0; }
inline void NFSWatchKprocTerm() {}
inline int mmInitModule() { return 0; }
inline void mmTermModule() {}
inline void dioInitModule() {}
inline void dioTermModule() {}
inline void kovaSwapdInit() {}
inline void kovaSwapdTerm() {}
inline void disableMutexWaits() {}
inline void markAllDaemonUnmounted() {}

// Trace record of a command number without a handler.
inline void kTraceUnknownCommand(unsigned int) {}

// A failed kernel assertion: print and halt the node.
void kAssertFailed(const char *file, int line, const char *expr);

#endif
