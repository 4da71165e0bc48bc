// The records of the online check's allocation messages (service 6):
// while the online check scans a batch of allocation regions, every node
// that mounts the file system reports the allocations it makes in them to
// the checking node.  The routing table says which regions which node
// checks; reports travel as disk sectors, which each side converts with
// its own allocation set.
//
// Integers travel in the sender's byte order; the receiver converts.  The
// file system's DiskUID, a report's subblock count and padding are never
// converted.  Nothing a peer sends is trusted: each view's cnvmsg checks
// that the record is whole and that its counts fill the data exactly
// before it converts, and refuses anything else with 22.
#ifndef QX_FS_ALLOC_ONLINEALLOCMSGS_H
#define QX_FS_ALLOC_ONLINEALLOCMSGS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"

struct NodeChar;

// Service 6, version 1, and its nine message types.
const int OnlineAllocService = 6;
const int OnlineAllocVersion = 1;
const uint32_t OnlineAllocServiceWord = (static_cast<uint32_t>(OnlineAllocService) << 16) | OnlineAllocVersion;
enum OnlineAllocMsgType
{
  FSCKMsgQueryMem = 0,
  FSCKMsgAllocBitmap = 1,
  FSCKMsgStartMsg = 2,
  FSCKMsgEndMsg = 3,
  FSCKMsgTerminate = 4,
  FSCKMsgDoneInode = 5,
  FSCKMsgAllocMsgs = 6,
  FSCKDoFakeSync = 7,
  queryBeingCreated = 8,
  OnlineAllocNMsgTypes = 9,
};

// Reports queued for one destination before they are sent.
const int MAX_MSG_QUEUE = 200;

// One checked part: its regions of a pool and the node that checks them.
struct fspart
{
  int32_t lowRegion;
  int32_t highRegion;
  int32_t node;  // NodeAddr of the checking node
  int32_t poolId;
};
static_assert(sizeof(fspart) == 16);
static_assert(offsetof(fspart, lowRegion) == 0 && offsetof(fspart, highRegion) == 4 && offsetof(fspart, node) == 8 &&
              offsetof(fspart, poolId) == 12);

// One reported allocation: the disk sector of its first subblock.
struct __attribute__((packed)) allocMsg
{
  int64_t sector;
  int32_t diskIndex;
  uint8_t nSubblocks;
  uint8_t pad[3];
};
static_assert(sizeof(allocMsg) == 16);
static_assert(offsetof(allocMsg, sector) == 0 && offsetof(allocMsg, diskIndex) == 8 &&
              offsetof(allocMsg, nSubblocks) == 12 && offsetof(allocMsg, pad) == 13);

// Type 2: the parts follow.
struct __attribute__((packed)) FSCKStartMsgHeader
{
  DiskUID sgID;
  int32_t nParts;
};
static_assert(sizeof(FSCKStartMsgHeader) == 12);
static_assert(offsetof(FSCKStartMsgHeader, sgID) == 0 && offsetof(FSCKStartMsgHeader, nParts) == 8);

// Type 4: the word is not used.
struct __attribute__((packed)) FSCKTerminateMsg
{
  DiskUID sgID;
  uint32_t unused;
};
static_assert(sizeof(FSCKTerminateMsg) == 12);
static_assert(offsetof(FSCKTerminateMsg, unused) == 8);

// Type 6: nMsgs reports follow.
struct __attribute__((packed)) FSCKAllocMsgsHeader
{
  DiskUID sgID;
  uint32_t nMsgs;
  uint32_t pad;
};
static_assert(sizeof(FSCKAllocMsgsHeader) == 16);
static_assert(offsetof(FSCKAllocMsgsHeader, nMsgs) == 8 && offsetof(FSCKAllocMsgsHeader, pad) == 12);

// Types 3 (end) and 7 (fake sync): the DiskUID alone.
const size_t FSCKUidMsgLen = sizeof(DiskUID);

// The parts in this node's order, each checking node in this node's
// numbering of the sender's cluster.
void cnvfspart(fspart *pP);
void setcifspart(fspart *pP, const NodeChar *ncP);

// Type 2: a header and exactly nParts parts (at least one byte order's
// count that is not negative).
class rpc_FSCKMsgStartMsg
{
 public:
  rpc_FSCKMsgStartMsg(char *dataP, size_t len) : msgDataP(dataP), msgLen(len) {}
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  DiskUID uid() const;
  int32_t nParts() const;
  // Part i (below nParts, after a successful cnvmsg).
  fspart part(int32_t i) const;

 private:
  char *msgDataP;
  size_t msgLen;
};

// Type 4.
class rpc_FSCKMsgTerminate
{
 public:
  rpc_FSCKMsgTerminate(char *dataP, size_t len) : msgDataP(dataP), msgLen(len) {}
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  DiskUID uid() const;

 private:
  char *msgDataP;
  size_t msgLen;
};

// Type 6: a header and exactly nMsgs reports.
class rpc_FSCKMsgAllocMsgs
{
 public:
  rpc_FSCKMsgAllocMsgs(char *dataP, size_t len) : msgDataP(dataP), msgLen(len) {}
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  DiskUID uid() const;
  uint32_t nMsgs() const;
  allocMsg msg(uint32_t i) const;

 private:
  char *msgDataP;
  size_t msgLen;
};

// Types 3 and 7: 22 unless the DiskUID is there.
[[nodiscard]] Errno takeFSCKUidMsg(const char *dataP, size_t len, DiskUID *uidP);

// The routing table: which regions of which pool which node checks.
class AllocMsgDest
{
 public:
  // E_NOMEM (an empty table) when the parts cannot be kept.
  AllocMsgDest(uint32_t count, const fspart *partsP, Errno *errP);
  ~AllocMsgDest() { delete[] partsP; }
  AllocMsgDest(const AllocMsgDest &) = delete;
  AllocMsgDest &operator=(const AllocMsgDest &) = delete;

  uint32_t nParts() const { return n; }
  const fspart &part(uint32_t i) const { return partsP[i]; }
  // The serialized form of a mount reply: a count and the parts, in this
  // node's order.
  size_t calcSize() const { return 4 + sizeof(fspart) * n; }
  void copy(char *bufP) const;
  // A table from its serialized form sent by ncP's node: 22 for one whose
  // count does not fill len exactly; *destPP null for an empty one.
  [[nodiscard]] static Errno fromSerialized(const char *dataP, size_t len, const NodeChar *ncP, AllocMsgDest **destPP);
  void dump(int client) const;

  // Installed by a join of a file system open here and not (yet) by the
  // check's start: the node was open without the start, so what it
  // allocated, wrote and dropped from its cache meanwhile was reported to
  // nobody.  Client mutex held.
  bool missedStart() const { return startMissed; }
  void setMissedStart(bool missed) { startMissed = missed; }

 private:
  uint32_t n = 0;
  fspart *partsP = nullptr;
  bool startMissed = false;
};

#endif
