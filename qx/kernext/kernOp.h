// The context of one kernel call, and the holds on the daemon's shared
// segment underneath it.
#ifndef QX_KERNEXT_KERNOP_H
#define QX_KERNEXT_KERNOP_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/cxi/cxi.h"
#include "qx/kernext/base/kPoolGrowth.h"

enum SegMapStatus : int32_t
{
  SegNotMapped = 0,
  SegMapped = 2,
};

enum PudDeclType : int32_t
{
  PudDeclNone = 0,
  PudDeclMount = 1,
};

typedef int32_t cxiContext_t;

class StripeGroup;
struct kovaVfsData_t;

// Checks of kBegin on the mount.
enum : int
{
  KOP_CHECK_ACTIVE = 1,  // the mount must be active
  KOP_CHECK_WRITE = 2,   // the call writes: not on a read-only mount
};


extern int32_t CanMapSharedSeg;
extern int32_t NeedToUnmapSharedSeg;
extern int32_t SegmentHoldCount;
extern uint32_t nPagesAvailable;
extern uint32_t nPagesDeclared;

class KernelOperation
{
 public:
  KernelOperation() = default;
  ~KernelOperation();
  KernelOperation(const KernelOperation &) = delete;
  KernelOperation &operator=(const KernelOperation &) = delete;

  // Begins a call on a mount (or without one): the checks, then the hold
  // of the segment and of the mount's stripe group (52 an inactive mount,
  // 30 a write on a read-only one, 4 interrupted at the quiesce gate).
  [[nodiscard]] Errno kBegin(kovaVfsData_t *vfsP, int checks, PudDeclType decl, cxiContext_t context);
  // The same for the daemon's calls: no quiesce gate, no page declaration.
  [[nodiscard]] Errno kBeginFromDaemon(kovaVfsData_t *vfsP);
  // Holds the segment and, with a mount, its stripe group; blocking 0
  // passes the quiesce gate.
  [[nodiscard]] Errno holdDaemonSeg(kovaVfsData_t *vfsP, int blocking);
  StripeGroup *getSGP() const { return sgP; }
  void mapDaemonSeg();
  void restoreCallerSeg(int32_t *) {}
  void reloadDaemonSeg(int32_t) {}

  // Declares n page-pool pages for this operation, waiting in arrival
  // order until they fit.
  [[nodiscard]] Errno reDeclarePageUsage(int32_t n);
  int32_t resetPageUsage();

  void *auxStackAlloc(int32_t nBytes);
  void auxStackFree(int32_t nBytes);

  SegMapStatus getSegStatus() const { return segStatus; }
  int32_t getNPages() const { return nPages; }
  uint32_t getDmEvents() const { return dmEvents; }
  void setDmEvents(uint32_t v) { dmEvents = v; }
  uint32_t getInvisRdWr() const { return invisRdWr; }
  void setInvisRdWr(uint32_t v) { invisRdWr = v; }
  cxiContext_t getOpContext() const { return opContext; }
  void setOpContext(cxiContext_t c) { opContext = c; }

 private:
  SegMapStatus segStatus = SegNotMapped;
  int32_t savedSeg = 0;
  int32_t segHeld = 0;
  StripeGroup *sgP = nullptr;
  int32_t nPages = 0;
  uint32_t dmEvents = 1;
  uint32_t invisRdWr = 0;
  uint32_t newVfsUseIncremented = 0;
  uint32_t mbUsageRight = 0;
  cxiContext_t opContext = 0;
  char *auxStackBaseP = nullptr;
  int32_t auxNBytesAllocated = 0;
};

// Segment holds; each takes SegmentLock itself.
[[nodiscard]] Errno HoldDaemonSeg(SegMapStatus *statusP, int32_t *savedP);
void ReleaseDaemonSeg(SegMapStatus status, int32_t saved);
void MapDaemonSeg(SegMapStatus *statusP, int32_t *savedP);
void UnMapDaemonSeg(SegMapStatus status, int32_t saved);

// A hold on the daemon's segment for the length of one control command.
class DaemonSegHold
{
 public:
  DaemonSegHold() { err = HoldDaemonSeg(&status, &saved); }
  ~DaemonSegHold() { ReleaseDaemonSeg(status, saved); }
  DaemonSegHold(const DaemonSegHold &) = delete;
  DaemonSegHold &operator=(const DaemonSegHold &) = delete;

  Errno err;

 private:
  SegMapStatus status = SegNotMapped;
  int32_t saved = 0;
};

// Page admission; called with SegmentLock held.
void admitPages(uint32_t n);
void waitForSimplePageDecl(uint32_t n);
void wakeupSimplePageDeclWaiters();

int32_t loc_atoi(const char *text);

#endif
