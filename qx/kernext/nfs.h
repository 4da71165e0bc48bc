// The NFS open-file cache's watch process, which closes idle NFS opens.
#ifndef QX_KERNEXT_NFS_H
#define QX_KERNEXT_NFS_H

#include <stdint.h>

#include "qx/cxi/cxi.h"
#include "qx/kernext/BRV.h"
#include "qx/kernext/kxHandlers.h"
#include "qx/classes/basic/Errno.h"

// One cached NFS open of an OS node, on the LRU list headed by NFSLRUHead
// (least recently used first after the head).
struct NFSData
{
  NFSData *nextP;
  NFSData *prevP;
  cxiTimeStruc_t releaseTime;  // when the last user gave it back
  void *osNodeP;
  int32_t modeFlags;
  int32_t refCount;  // NFS threads using it
  BRIXVInfo vinfo;   // the open's record
  uint16_t vcmRights;  // 0x100 or 0x200: the layer keeps the open
  // The entry's mount is being unmounted: its open closes on that
  // mount's record, and an entry borrowed then closes at its last release
  // instead of staying cached.
  uint8_t mountGone;
  uint8_t reserved[9];
  // The mount the open was made on (0 before openNFS): the module closes
  // the open itself when the layer no longer knows the node's mount.
  uint32_t openMountId;
};

// Rights of the layer that keep an entry open.
const uint16_t NFS_VCM_KEEP = 0x100 | 0x200;

extern NFSData NFSLRUHead;

extern cxiKProcData_t NFSKProc;
extern int32_t NumNFSDataObjects;
extern int32_t MaxOpenNFSFiles;
extern int32_t MinOpenNFSFiles;

// Borrows the node's cached open for one NFS request, making the entry at
// the first: *vinfoPP the open's record, *flagsP in the request's open
// flags and out the entry's (the union of every borrower's access bits);
// 0, or 12 without pinned memory.
[[nodiscard]] Errno GetNFS(void *osNodeP, BRIXVInfo **vinfoPP, int32_t *flagsP);
// Gives the borrowed open back: the last borrower keeps it cached while the
// cache is not crowded; 0, 22 for a null node, 2 for a node without an
// entry.
[[nodiscard]] Errno ReleaseNFS(void *osNodeP);
// Closes the idle entry of a node that goes away.
void CloseNFSnow(void *osNodeP);
// The layer's entries around each NFS request (slots 45 and 46): host
// error numbers.
int kovaGetNFS(void *osNodeP, BRIXVInfo **vinfoPP, int32_t *flagsP);
int kovaReleaseNFS(void *osNodeP);
int kxGetNFSWatchPid();
// The OS node of an NFS file handle's file (slot 59), with one reference
// the caller gives back; ENOENT, and no node, for a file without links or
// of another generation.  A host error number.
struct kovaVfsData_t;
int kovaNFSIget(kovaVfsData_t *vfsP, cxiIGetArg_t *argP, uint32_t gen, void **osNodePP);
// The watch process's last sleep between passes, in milliseconds.
extern int32_t NFSWatchInterval;
// One pass of the watch process: *countedP the entries counted at its
// start; the number closed because the cache was over its limit.
int NFSWatchPass(int32_t *countedP);
// The sleep after a pass that counted n entries and made overLimitCloses
// closes, after idlePasses passes in a row over an empty cache.
int NFSNextInterval(int32_t n, int overLimitCloses, int idlePasses);
#ifdef KOVA_TEST_HOOKS
// Test builds: nonzero keeps the watch process from passing (the tests
// run passes themselves).
extern int32_t NFSWatchPaused;
#endif

class KernelOperation;
class kovaNode_t;
struct ext_cred_t;
// Gives an NFS entry's record (vinfoP, of the node nodeP) its open
// instance, unless it has one: made in the kernel when the open-file
// cache allows it, else through the daemon with open mode openMode (1,
// the NFS open); the record keeps it for the entry's life.  22 for a
// record that is not an NFS one or a node that is not a regular file, 52
// for a record cut loose; a failed open leaves the record without an
// instance, so that the next data operation tries again.
[[nodiscard]] Errno openNFS(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *nodeP, BRIXVInfo *vinfoP,
                            int flags, const ext_cred_t *credP, int openMode);
// Slot 60: openNFS in an operation of its own; 52 when the record's
// mount version went stale.  A host error number.
int kovaOpenNFS(kovaVfsData_t *vfsP, kovaNode_t *nodeP, int flags, BRIXVInfo *vinfoP, const ext_cred_t *credP);
// The close of an NFS entry's open (vinfoP, of the node osNodeP) on the
// mount it was made on, when the layer could not close it.
void closeNFSOnMount(uint32_t mountId, void *osNodeP, BRIXVInfo *vinfoP);
#ifdef KOVA_TEST_HOOKS
// Test builds: passed once, by the next openNFS, with the record locked
// (null: nothing).
extern void (*openNFSHoldP)();
#endif
// Opens made for NFS records (statistics; tests read them).
struct KNFSOpenStats
{
  uint32_t opens;
  uint32_t closedHere;  // by closeNFSOnMount
};
extern KNFSOpenStats kNFSOpenStats;

int NFSWatchKprocInit();
void NFSWatchKprocTerm();
void NFSWatchKprocWait();
// Closes the idle cached open of an open instance (a kernel address) so
// that the daemon can grant an SMB request it conflicts with.
void kxFindCloseNFS1(uint32_t oiK);
// Closes the idle cached opens whose mount version went stale; 0.
int cleanupStaleNFS();
// Closes the cached opens of a mount being unmounted (its opened entries
// and the entries of nodes the layer counts as its own), rights or not:
// an entry left would hold its node past the unmount and be found again
// by a later mount of the file system, whose mount versions repeat the
// earlier mount's.  A borrowed entry closes at its last release.
void closeMountNFS(const kovaVfsData_t *vfsP);
// Slot 61: the NFS grace period's value into the node's grace word; one
// other than 0 wakes the daemon's sync watchdog to retry the record-lock
// recoveries.  Nothing happens without a daemon.
void kovaGrace(int value);

#endif
