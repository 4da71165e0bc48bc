// The module's file-operation entries, one per slot of `kova_ops`.
#ifndef QX_KERNEXT_KOVAOPS_H
#define QX_KERNEXT_KOVAOPS_H

#include <stdint.h>

// Declares entries of the module's operation table and ties each one to its slot number in a
// single list, KOVA_OPS_TABLE. The list takes a macro X and expands it once per slot, from X(0,
// brix) to X(62, kovaQuotactl), which gives the 63 slots that set_kova_operations fills. The
// entries not declared here come from the headers included between these declarations and the
// list. A slot is known by its number, so a row's number and name must stay paired when the list
// is edited.
int brix(int cmd);
int kovaCleanup(void);
int kovaReady(void);
int UIDremapOn(void);
// Has no row in KOVA_OPS_TABLE, so no expansion of the list gives it a slot.
int kDebugHook(int value);
// The layer's callbacks on nodes (brixnode.C).
class kovaNode_t;
// Sits in slot 14; argsP is untyped, so the compiler cannot check that caller and entry agree on
// what it points to.
int kovaInodeFindActor(kovaNode_t *nodeP, uint32_t extInodeNum, void *argsP);
int kovaGetSnapIdPair(kovaNode_t *nodeP, int32_t *snapIdP, int32_t *parentSnapIdP);
// Repeats the declaration in kLogger.h, here for slot 54. The parameter types must stay the same
// in both: a changed one would declare a second overload instead of failing to compile here.
int callDaemonToDie(const char *file, unsigned line, int retCode, int reasonCode,
                    const char *data, const char *expression);

#include "qx/kernext/kxAccess.h"
#include "qx/kernext/kxAcl.h"
#include "qx/kernext/kxFattr.h"
#include "qx/kernext/kxFcntl.h"
#include "qx/kernext/kxFsHandle.h"
#include "qx/kernext/kxGetattr.h"
#include "qx/kernext/kxLookup.h"
#include "qx/kernext/kxMmap.h"
#include "qx/kernext/nfs.h"
#include "qx/kernext/kxMount.h"
#include "qx/kernext/kxNamespace.h"
#include "qx/kernext/kxOpen.h"
#include "qx/kernext/kxQuotactl.h"
#include "qx/kernext/kxReaddir.h"
#include "qx/kernext/kxRead.h"
#include "qx/kernext/kxSetattr.h"
#include "qx/kernext/kxSmb.h"
#include "qx/kernext/kxTruncate.h"
#include "qx/kernext/kxWrite.h"
#include "qx/kernext/kxDmUnmountEvent.h"

#include "qx/kernext/kxPageIO.h"

// Slot order of `kova_ops`.
#define KOVA_OPS_TABLE(X) \
  X(0, brix) \
  X(1, kovaMount) \
  X(2, kovaStatfs) \
  X(3, kovaSyncfs) \
  X(4, kovaQueueBufs) \
  X(5, kovaMmapFlushLock) \
  X(6, kovaMmapFlushUnlock) \
  X(7, kovaFsync) \
  X(8, kovaSyncNFS) \
  X(9, kovaMkdir) \
  X(10, kovaLink) \
  X(11, kovaOpen) \
  X(12, kovaInodeRead) \
  X(13, kovaInodeDelete) \
  X(14, kovaInodeFindActor) \
  X(15, kovaGetSnapIdPair) \
  X(16, kovaRemove) \
  X(17, kovaRename) \
  X(18, kovaRmdir) \
  X(19, kovaSetattr) \
  X(20, kovaSymlink) \
  X(21, kovaFsyncRange) \
  X(22, kovaClose) \
  X(23, kovaUnmap) \
  X(24, kovaFattr) \
  X(25, kovaFsAttr) \
  X(26, kovaFclear) \
  X(27, kovaFtrunc) \
  X(28, kovaRead) \
  X(29, kovaWrite) \
  X(30, kovaGetattr) \
  X(31, kovaAccess) \
  X(32, kovaReaddir) \
  X(33, kovaReadlink) \
  X(34, kovaCreate) \
  X(35, kovaMknod) \
  X(36, kovaRele) \
  X(37, kovaLookup) \
  X(38, kovaFcntl) \
  X(39, kovaFcntlReset) \
  X(40, kovaUncache) \
  X(41, kovaUnmount) \
  X(42, kovaFinishUnmount) \
  X(43, kovaGetAcl) \
  X(44, kovaPutAcl) \
  X(45, kovaGetNFS) \
  X(46, kovaReleaseNFS) \
  X(47, kovaReady) \
  X(48, kovaMmap) \
  X(49, SMBOpenLockControl) \
  X(50, SMBGetOplockState) \
  X(51, kovaSetSMBOplock) \
  X(52, kovaReserveShare) \
  X(53, kovaReserveDelegation) \
  X(54, callDaemonToDie) \
  X(55, kovaCleanup) \
  X(56, UIDremapOn) \
  X(57, kovaSwapdEnqueue) \
  X(58, kovaDmUnmountEvent) \
  X(59, kovaNFSIget) \
  X(60, kovaOpenNFS) \
  X(61, kovaGrace) \
  X(62, kovaQuotactl)

#endif
