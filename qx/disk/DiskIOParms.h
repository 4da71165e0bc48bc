// The two mailbox records of one disk transfer, shared by the daemon (which
// builds them from its own I/O classes 0 to 3) and the module (which
// performs kernel transfers and keeps the completion queues):
//
//   MBIOParms (types 24-27, classes 0 and 2): the parent of a caller's
//   request, the completion queue of its request blocks.
//     0 header (44)   44 one   48 repDAsP K   52 firstChildP K   56 nChildren
//    60 nSectors   64 nBytes   68 completionEvent (kernel wait event, set
//    once by the mailbox layer)   72 completionWaiting   76 completedHeadP K
//    80 completedTailP K   84 nCompleted   88 dataP D   92 xmem   96 bufP K
//   100 bufType   104 tag64   112 tag32   116 repDA (28)          = 144
//
//   MBDoDiskIOParms (type 28, classes 1 and 3): one transfer.  The header's
//   link word (byte 12) links the parent's completion queue.
//     0 header (44)   44 parentP K   48 nextSiblingP K   52 op
//    56 failDiskOnError   60 daIndex   64 replicaIndex   68 dP K
//    72 diskNameP K   76 devId (low, high)   84 alignSectors   88 ioBufOffset
//    92 qNextP K   96 qPrevP K   100 schedP K   104 diskAddr (12)
//   116 maxRequestSectors   120 trackBoundarySectors   124 sectorSize
//   128 startTime   136 endTime   144 inKernelIO   148 elapsed   156 err
//   160 resid   164 dmsIndex   168 dmsExempt   172 ioPath   176 nsdServer
//   180 diskUID (8)                                               = 188
//
// K: kernel-form address of a segment object; D: daemon address (the page
// pool lies at the same address in the daemon and the host).  The records
// are larger than the 32-bit layout's 116 and 164 bytes because the mailbox
// header here is 44 bytes; the completion queue keeps the offsets the
// mailbox layer gives it (68 to 84).
#ifndef QX_DISK_DISKIOPARMS_H
#define QX_DISK_DISKIOPARMS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/tasking/MailboxState.h"

enum DiskOperation : int32_t
{
  DiskRead = 0,
  DiskWrite = 1,
};

// Message types of the records.
enum : uint32_t
{
  MB_DISK_READ = 24,
  MB_DISK_WRITE = 25,
  MB_DISK_REP_WRITE = 26,
  MB_DISK_DIRECT_IO = 27,
  MB_DISK_DO_IO = 28,
};

// Which way a request went.
enum DiskIOPath : int32_t
{
  ioPathKernel = 0,
  ioPathNsd = 1,
  ioPathFile = 2,
};

// The common slot of the in-flight write counters (nIOsInProgress).
const int DMS_COMMON_INDEX = 32;

struct MBIOParms
{
  MailboxHeader hdr;
  int32_t one;
  uint32_t repDAsP;
  uint32_t firstChildP;
  int32_t nChildren;
  int32_t nSectors;
  int32_t nBytes;
  uint32_t completionEvent;
  int32_t completionWaiting;
  uint32_t completedHeadP;
  uint32_t completedTailP;
  int32_t nCompleted;
  uint32_t dataP;
  uint32_t xmem;
  uint32_t bufP;
  int32_t bufType;
  int64_t tag64;
  int32_t tag32;
  RepDiskAddr repDA;
};
static_assert(offsetof(MBIOParms, one) == 44);
static_assert(offsetof(MBIOParms, nSectors) == 60);
static_assert(offsetof(MBIOParms, completionEvent) == MB_IO_EVENT_WORD_OFFSET);
static_assert(offsetof(MBIOParms, completionWaiting) == 72);
static_assert(offsetof(MBIOParms, completedHeadP) == MB_IO_WORDS_OFFSET);
static_assert(offsetof(MBIOParms, completedTailP) == 80);
static_assert(offsetof(MBIOParms, nCompleted) == 84);
static_assert(offsetof(MBIOParms, dataP) == 88);
static_assert(offsetof(MBIOParms, bufP) == 96);
static_assert(offsetof(MBIOParms, tag64) == 104);
static_assert(offsetof(MBIOParms, tag32) == 112);
static_assert(offsetof(MBIOParms, repDA) == 116);
static_assert(sizeof(MBIOParms) == MB_IO_PARMS_SIZE);

struct MBDoDiskIOParms
{
  MailboxHeader hdr;
  uint32_t parentP;
  uint32_t nextSiblingP;
  int32_t op;
  int32_t failDiskOnError;
  int32_t daIndex;
  int32_t replicaIndex;
  uint32_t dP;
  uint32_t diskNameP;
  uint32_t devId[2];  // low word, high word
  int32_t alignSectors;
  int32_t ioBufOffset;
  uint32_t qNextP;
  uint32_t qPrevP;
  uint32_t schedP;
  DiskAddr96 diskAddr;
  int32_t maxRequestSectors;
  int32_t trackBoundarySectors;
  int32_t sectorSize;
  HiResTime startTime;
  HiResTime endTime;
  int32_t inKernelIO;
  HiResTime elapsed;
  int32_t err;
  int32_t resid;
  int32_t dmsIndex;
  int32_t dmsExempt;
  int32_t ioPath;
  uint32_t nsdServer;
  DiskUID diskUID;

  uint64_t getDevId() const { return (static_cast<uint64_t>(devId[1]) << 32) | devId[0]; }
  void setDevId(uint64_t d)
  {
    devId[0] = static_cast<uint32_t>(d);
    devId[1] = static_cast<uint32_t>(d >> 32);
  }
};
static_assert(offsetof(MBDoDiskIOParms, hdr.next) == 12);
static_assert(offsetof(MBDoDiskIOParms, parentP) == 44);
static_assert(offsetof(MBDoDiskIOParms, op) == 52);
static_assert(offsetof(MBDoDiskIOParms, dP) == 68);
static_assert(offsetof(MBDoDiskIOParms, devId) == 76);
static_assert(offsetof(MBDoDiskIOParms, ioBufOffset) == 88);
static_assert(offsetof(MBDoDiskIOParms, diskAddr) == 104);
static_assert(offsetof(MBDoDiskIOParms, sectorSize) == 124);
static_assert(offsetof(MBDoDiskIOParms, startTime) == 128);
static_assert(offsetof(MBDoDiskIOParms, endTime) == 136);
static_assert(offsetof(MBDoDiskIOParms, inKernelIO) == 144);
static_assert(offsetof(MBDoDiskIOParms, elapsed) == 148);
static_assert(offsetof(MBDoDiskIOParms, err) == 156);
static_assert(offsetof(MBDoDiskIOParms, resid) == 160);
static_assert(offsetof(MBDoDiskIOParms, dmsIndex) == 164);
static_assert(offsetof(MBDoDiskIOParms, diskUID) == 180);
static_assert(sizeof(MBDoDiskIOParms) == MB_DO_DISK_IO_PARMS_SIZE);

// A parent record's fields for one transfer of nSectors, with an empty
// completion queue and no children yet; its replicated address is the
// caller's.  dataP, xmem and bufP are stored words.
inline void initIOParent(MBIOParms *ioP, uint32_t msgType, int nSectors, int sectorSize, uint32_t dataP,
                         uint32_t xmem, uint32_t bufP, int bufType, int tag32, int64_t tag64)
{
  ioP->hdr.msgType = msgType;
  ioP->one = 1;
  ioP->firstChildP = 0;
  ioP->nChildren = 0;
  ioP->nSectors = nSectors;
  ioP->nBytes = nSectors * sectorSize;
  ioP->dataP = dataP;
  ioP->xmem = xmem;
  ioP->bufP = bufP;
  ioP->bufType = bufType;
  ioP->tag64 = tag64;
  ioP->tag32 = tag32;
  ioP->completionWaiting = 0;
  ioP->completedHeadP = ioP->completedTailP = 0;
  ioP->nCompleted = 0;
}

// The parent's completion queue, shared by the module and the daemon's
// tests: `toPtr` turns a stored link into a pointer of the caller's address
// space and `toLink` a pointer into a link.  The caller holds the queue's
// lock.
template <class ToPtr, class ToLink>
inline void completionAppend(MBIOParms *parentP, MBDoDiskIOParms *doioP, ToPtr toPtr, ToLink toLink)
{
  doioP->hdr.next = 0;
  uint32_t link = toLink(doioP);
  if (parentP->completedTailP != 0)
    toPtr(parentP->completedTailP)->hdr.next = link;
  else
    parentP->completedHeadP = link;
  parentP->completedTailP = link;
  parentP->nCompleted++;
}

// The head of the queue, or null when it is empty.
template <class ToPtr>
inline MBDoDiskIOParms *completionTakeHead(MBIOParms *parentP, ToPtr toPtr)
{
  if (parentP->nCompleted <= 0)
    return nullptr;
  uint32_t head = parentP->completedHeadP;
  MBDoDiskIOParms *doioP = toPtr(head);
  parentP->completedHeadP = doioP->hdr.next;
  parentP->nCompleted--;
  if (parentP->completedTailP == head)
    parentP->completedTailP = 0;
  doioP->hdr.next = 0;
  return doioP;
}

// The 12 bytes command 12 copies out: the device's size in bytes and its
// logical sector size.
struct DiskInfoReply
{
  uint32_t bytesLow;
  uint32_t bytesHigh;
  uint32_t sectorSize;
};
static_assert(sizeof(DiskInfoReply) == 12);

#endif
