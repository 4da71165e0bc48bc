// The allocation message service (service 8, version 1) between the nodes
// and the allocation manager: its message types and the header that opens
// every message and every reply.  A call's payload is the file system's
// DiskUID followed by allocation messages back to back (relay types 0 and
// 1: the owner's NodeAddr, the DiskUID, one header and the body).  Below
// the header: the body of every type and every reply, their converters and
// node-address rewrites.
#ifndef QX_FS_ALLOC_ALLOCMRPC_H
#define QX_FS_ALLOC_ALLOCMRPC_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/fs/alloc/allocM.h"

const int AllocMsgService = 8;
const int AllocMsgVersion = 1;

enum AllocMsgType : int32_t
{
  allocMsgRelayDealloc = 0,
  allocMsgRelayAlloc = 1,
  allocMsgTypeUnused2 = 2,
  allocMsgTypeOldRequestRegion = 3,
  allocMsgTypeOldQueryRegion = 4,
  allocMsgTypeOldUpdateRegion = 5,
  allocMsgTypeOldDeclareRegion = 6,
  allocMsgTypeOldRelinquishRegion = 7,
  allocMsgTypeOldRequestFreeSpace = 8,
  allocMsgTypeOldRequestOwnership = 9,
  allocMsgTypeUpdateISegment = 10,
  allocMsgTypeBeginFullRecovery = 11,
  allocMsgTypeOldReduceRegions = 12,
  allocMsgTypeOldRevokeOwnership = 13,
  allocMsgTypeUnused14 = 14,
  allocMsgTypeUnused15 = 15,
  allocMsgTypeUnused16 = 16,
  allocMsgTypeCloseCursor = 17,
  allocMsgTypeFlushDealloc = 18,
  allocMsgTypeRequestRegion = 19,
  allocMsgTypeQueryRegion = 20,
  allocMsgTypeUpdateRegion = 21,
  allocMsgTypeDeclareRegion = 22,
  allocMsgTypeRelinquishRegion = 23,
  allocMsgTypeRequestFreeSpace = 24,
  allocMsgTypeRequestOwnership = 25,
  allocMsgTypeReduceRegions = 26,
  allocMsgTypeBeginPoolRecovery = 27,
  allocMsgTypeRevokeOwnership = 28,
  allocMsgTypeAllocBlock = 29,
  allocMsgTypeDeallocBlock = 30,
};
const int AllocMsgTypes = 31;

// The registered name of a message type; "??" outside 0 to 30.
const char *AllocMsgTypeName(int type);

// Opens every allocation message.
struct allocMsgHeader
{
  int32_t msgType;
  int32_t msgLength;  // header included
  AMTime amTime;      // the sender's logical time, advanced for this message
};
static_assert(sizeof(allocMsgHeader) == 16 && offsetof(allocMsgHeader, amTime) == 8);

// Opens every reply.
struct allocReplyGeneric
{
  int32_t msgType;
  int32_t msgLength;
  AMTime amTime;  // the replier's logical time
  Errno err;
  Pad32 pad;
};
static_assert(offsetof(allocReplyGeneric, err) == 16);

void cnvAllocMsgHeader(allocMsgHeader *p);
// Converts the first 20 bytes (the pad word belongs to the reply body).
void cnvAllocReplyGeneric(allocReplyGeneric *p);

// ---- The records of every message type
//
// Request records are the body after the header (the header's msgLength
// covers both); reply records start with the common reply header.  Every
// record is laid out as it travels; the offsets are checked below and the
// lengths in allocMrpc.C.  A record is never read in place from a payload:
// decodeAllocRecord copies it out (the payload need not be aligned) and
// converts the copy when the peer's byte order differs.  Status words
// (AllocFlags), DiskAddr96 and fsDiskAddr travel in their stored form and
// are never converted.

typedef int32_t SGPoolId;

// At most this many regions in a request-region reply, a query and an
// update.
const int AllocMsgMaxRegions = 128;
// All replies of one call at the manager, and at a node.
const int AllocReplyBufLen = 33792;
// A reply that carries nothing but its header and a pad word.
const int AllocReplyShortLen = 24;

// Types 3 (24 bytes, no pool id) and 19 (32).
struct allocMsgRequestRegion
{
  AMCursorId cursorId;  // 0 none, 0xFFFFFFFF none yet
  int16_t type;         // 1 data, 2 metadata, 4 disk, 8 recovery, 16 free space, 32 remote
  int16_t size;         // 1 full blocks, 2 subblocks, 4 unbalanced
  AllocMask fgAvail;
  int32_t max;
  int32_t disk;         // -1 any
  NodeAddr shipNode;    // -1 none
  SGPoolId poolId;      // type 19 only
  Pad32 pad;
};
static_assert(sizeof(allocMsgRequestRegion) == 32 && offsetof(allocMsgRequestRegion, type) == 4 &&
              offsetof(allocMsgRequestRegion, size) == 6 && offsetof(allocMsgRequestRegion, fgAvail) == 8 &&
              offsetof(allocMsgRequestRegion, max) == 12 && offsetof(allocMsgRequestRegion, disk) == 16 &&
              offsetof(allocMsgRequestRegion, shipNode) == 20 && offsetof(allocMsgRequestRegion, poolId) == 24);
const int allocMsgOldRequestRegionLen = 24;

// Type 20: 12 bytes, then nRegions RegionIds.  Type 4 is nRegions
// followed directly by the region numbers (fixed part 4 bytes).
struct allocMsgQueryRegion
{
  int32_t nRegions;
  SGPoolId poolId;
  Pad32 pad;
};
static_assert(sizeof(allocMsgQueryRegion) == 12 && offsetof(allocMsgQueryRegion, poolId) == 4);
const int allocMsgOldQueryRegionLen = 4;

// Types 21 to 23: 32 bytes, then the entries.  Types 5 to 7 have neither
// pool id nor pad: their entries start at 24.
struct allocMsgUpdateRegion
{
  allocCStatus cStatus;
  int32_t nRegions;
  int32_t nDisksInMsg;
  SGPoolId poolId;
  Pad32 pad;
};
static_assert(sizeof(allocMsgUpdateRegion) == 32 && offsetof(allocMsgUpdateRegion, nRegions) == 16 &&
              offsetof(allocMsgUpdateRegion, nDisksInMsg) == 20 && offsetof(allocMsgUpdateRegion, poolId) == 24);
const int allocMsgOldUpdateRegionLen = 24;

// One entry of an update: 48 bytes, then nDisksFreeInfo freeInfoPerDisk.
struct allocMsgUpdateRegionData
{
  AllocRegionInfo info;
  int32_t nDisksFreeInfo;
  Pad32 pad;
};
static_assert(sizeof(allocMsgUpdateRegionData) == 48 && offsetof(allocMsgUpdateRegionData, nDisksFreeInfo) == 40);

// Types 8 (pool id read as a pad; all pools) and 24.
struct allocMsgRequestFreeSpace
{
  int32_t acceptCached;  // Boolean
  SGPoolId poolId;
};
static_assert(sizeof(allocMsgRequestFreeSpace) == 8);

// Types 9 (8 bytes) and 25 (12).
struct allocMsgRequestOwnership
{
  RegionId regionId;
  int32_t force;  // Boolean
  SGPoolId poolId;
};
static_assert(sizeof(allocMsgRequestOwnership) == 12 && offsetof(allocMsgRequestOwnership, poolId) == 8);
const int allocMsgOldRequestOwnershipLen = 8;

// Type 10: 4 bytes, then nSegments InodeSegmentInfo.
struct allocMsgUpdateISegment
{
  int32_t nSegments;
};
static_assert(sizeof(allocMsgUpdateISegment) == 4);

// Type 17.
struct allocMsgCloseCursor
{
  AMCursorId cursorId;
  int32_t keepAccess;  // Boolean
};
static_assert(sizeof(allocMsgCloseCursor) == 8);

// Types 11 and 27 (80 bytes): for 27 the pad word is the pool id.
struct allocMsgBeginRecovery
{
  int32_t allNodes;     // 1: phase one, then two; 0: this node, phase two only
  uint32_t working;     // 1: a free-space collection needs the node's figures
  AMRealTime startTime; // the manager's
  SGPoolId poolId;      // type 27; a pad in type 11
  allocMStatus mStatus;
};
static_assert(sizeof(allocMsgBeginRecovery) == 80 && offsetof(allocMsgBeginRecovery, startTime) == 8 &&
              offsetof(allocMsgBeginRecovery, poolId) == 12 && offsetof(allocMsgBeginRecovery, mStatus) == 16);

// Types 12 (64 bytes: the status alone, pool 0) and 26 (72).
struct allocMsgReduceRegions
{
  allocMStatus mStatus;
  SGPoolId poolId;
  int32_t zero;
};
static_assert(sizeof(allocMsgReduceRegions) == 72 && offsetof(allocMsgReduceRegions, poolId) == 64);
const int allocMsgOldReduceRegionsLen = 64;

// Types 13 (pool id read as a pad) and 28, 8 bytes.
struct allocMsgRevokeOwnership
{
  RegionId regionId;
  SGPoolId poolId;
};
static_assert(sizeof(allocMsgRevokeOwnership) == 8);

// Type 18: 12 bytes, then nPools SGPoolIds (-2: all pools).
struct allocMsgFlushDealloc
{
  int32_t flushArg;
  Pad32 pad;
  int32_t nPools;
};
static_assert(sizeof(allocMsgFlushDealloc) == 12 && offsetof(allocMsgFlushDealloc, nPools) == 8);

// Type 29, shipped to a region's owner.
// The bytes of an allocation request's fsDA: the shipper's replicated
// address as it holds it (the broken flag, the replica count, two bytes
// not read, the replicas' 12-byte addresses from byte 4), then the
// subblock count.
const size_t allocShippedBrokenAt = 0;
const size_t allocShippedCountAt = 1;
const size_t allocShippedReplicasAt = 4;
const size_t allocShippedSubblocksAt = 28;

struct allocMsgAllocBlock
{
  AMCursorId cursorId;
  int32_t cursorDisk;     // -1 any
  AllocMask fgMask;
  int32_t disk;
  int32_t nSub;
  uint32_t data;          // nonzero data, 0 metadata
  uint32_t rep;
  unsigned char fsDA[32]; // the shipper's fsDiskAddr as stored
  SGPoolId poolId;
};
static_assert(sizeof(allocMsgAllocBlock) == 64 && offsetof(allocMsgAllocBlock, rep) == 24 &&
              offsetof(allocMsgAllocBlock, fsDA) == 28 && offsetof(allocMsgAllocBlock, poolId) == 60);

// Type 30: 16 bytes, then nElements deallocFuncshipElement.
struct allocMsgDeallocBlock
{
  RegionId regionId;
  int32_t nElements;
  SGPoolId poolId;  // its low 16 bits select the map
  Pad32 pad;
};
static_assert(sizeof(allocMsgDeallocBlock) == 16 && offsetof(allocMsgDeallocBlock, poolId) == 8);

// ---- Replies

// Types 3 and 19: 32 + 40 x nRegions.
struct allocReplyRequestRegion
{
  allocReplyGeneric hdr;  // its pad word is the cursor id
  NodeAddr shipNode;      // -1 none
  int32_t nRegions;
  AllocRegionInfo regions[AllocMsgMaxRegions];

  AMCursorId cursorId() const { return static_cast<AMCursorId>(hdr.pad); }
  void setCursorId(AMCursorId c) { hdr.pad = static_cast<Pad32>(c); }
};
static_assert(sizeof(allocReplyRequestRegion) == 5152 && offsetof(allocReplyRequestRegion, shipNode) == 24 &&
              offsetof(allocReplyRequestRegion, nRegions) == 28 && offsetof(allocReplyRequestRegion, regions) == 32);

// Types 4 and 20: 24 + 40 x nRegions.
struct allocReplyQueryRegion
{
  allocReplyGeneric hdr;  // its pad word is nRegions
  AllocRegionInfo regions[AllocMsgMaxRegions];
};
static_assert(sizeof(allocReplyQueryRegion) == 5144 && offsetof(allocReplyQueryRegion, regions) == 24);

// Types 5 to 7 and 21 to 23: 88 + 4 x nRegions.
struct allocReplyUpdateRegion
{
  allocReplyGeneric hdr;  // its pad word is nRegions
  allocMStatus mStatus;
  Errno regErr[AllocMsgMaxRegions];
};
static_assert(sizeof(allocReplyUpdateRegion) == 600 && offsetof(allocReplyUpdateRegion, mStatus) == 24 &&
              offsetof(allocReplyUpdateRegion, regErr) == 88);

// Types 8 and 24: 32, then nDisks freeInfoPerDisk.
struct allocReplyRequestFreeSpace
{
  allocReplyGeneric hdr;  // its pad word is the number of broken regions met
  AMRealTime completed;
  int32_t nDisks;
};
static_assert(sizeof(allocReplyRequestFreeSpace) == 32 && offsetof(allocReplyRequestFreeSpace, completed) == 24);

// Types 9 and 25: 64.
struct allocReplyRequestOwnership
{
  allocReplyGeneric hdr;
  AllocRegionInfo region;
};
static_assert(sizeof(allocReplyRequestOwnership) == 64 && offsetof(allocReplyRequestOwnership, region) == 24);

// Types 11, 12, 26 and 27: 40.
struct allocReplyBeginRecovery
{
  allocReplyGeneric hdr;
  allocCStatus cStatus;
};
static_assert(sizeof(allocReplyBeginRecovery) == 40 && offsetof(allocReplyBeginRecovery, cStatus) == 24);
typedef allocReplyBeginRecovery allocReplyReduceRegions;

// Types 13 and 28: the header alone.
const int allocReplyRevokeOwnershipLen = 20;

// Type 29: 32.
struct allocReplyAllocBlock
{
  int32_t msgType;
  int32_t msgLength;
  AMTime amTime;
  Errno err;
  unsigned char da[12];  // DiskAddr96 as stored
};
static_assert(sizeof(allocReplyAllocBlock) == 32 && offsetof(allocReplyAllocBlock, da) == 20);

// ---- Converters of the records (in place, fixed parts only; the
// elements a count announces go through their own converters)
void cnvallocMsgRequestRegion(allocMsgRequestRegion *p);
void cnvallocMsgQueryRegion(allocMsgQueryRegion *p);
void cnvallocMsgUpdateRegion(allocMsgUpdateRegion *p);
void cnvallocMsgUpdateRegionData(allocMsgUpdateRegionData *p);
void cnvallocMsgRequestFreeSpace(allocMsgRequestFreeSpace *p);
void cnvallocMsgRequestOwnership(allocMsgRequestOwnership *p);
void cnvallocMsgUpdateISegment(allocMsgUpdateISegment *p);
void cnvallocMsgCloseCursor(allocMsgCloseCursor *p);
void cnvallocMsgBeginRecovery(allocMsgBeginRecovery *p);
void cnvallocMsgReduceRegions(allocMsgReduceRegions *p);
void cnvallocMsgRevokeOwnership(allocMsgRevokeOwnership *p);
void cnvallocMsgFlushDealloc(allocMsgFlushDealloc *p);
void cnvallocMsgAllocBlock(allocMsgAllocBlock *p);
void cnvallocMsgDeallocBlock(allocMsgDeallocBlock *p);
// Reply converters take the count from the record as it is now (before
// conversion when `countSwapped`, i.e. as received from the other byte
// order), clamped to the record's places.
void cnvallocReplyRequestRegion(allocReplyRequestRegion *p, bool countSwapped);
void cnvallocReplyQueryRegion(allocReplyQueryRegion *p, bool countSwapped);
void cnvallocReplyUpdateRegion(allocReplyUpdateRegion *p, bool countSwapped);
void cnvallocReplyRequestFreeSpace(allocReplyRequestFreeSpace *p);
void cnvallocReplyRequestOwnership(allocReplyRequestOwnership *p);
void cnvallocReplyBeginRecovery(allocReplyBeginRecovery *p);
void cnvallocReplyAllocBlock(allocReplyAllocBlock *p);
void cnvSGPoolId(SGPoolId *p);
void cnvErrno(Errno *p);
void cnvInt32(int32_t *p);

// Node-address rewrites (after conversion).
void setciallocMsgRequestRegion(allocMsgRequestRegion *p, const NodeChar *ncP);
void setciallocReplyRequestRegion(allocReplyRequestRegion *p, const NodeChar *ncP);
void setciallocReplyQueryRegion(allocReplyQueryRegion *p, const NodeChar *ncP);
void setciallocReplyRequestOwnership(allocReplyRequestOwnership *p, const NodeChar *ncP);

// Whether records from this peer arrive in the other byte order.
inline bool allocPeerSwapped(const NodeChar *ncP)
{
  return ncP != nullptr && ncP->otherByteOrder != 0;
}

// Copies the first `recLen` bytes of a record (at most sizeof(T)) out of
// `p`, where `avail` bytes are left, into *outP (the rest zeroed), and
// converts it when the peer's byte order differs.  E_INVAL when `avail`
// is short of recLen.
template <typename T>
[[nodiscard]] Errno decodeAllocRecord(const char *p, int avail, int recLen, const NodeChar *ncP, T *outP,
                                      void (*cnv)(T *));
// n elements of E from `p` (avail bytes left) into outP: E_INVAL when n is
// negative, above `maxN` or needs more than `avail` bytes.
template <typename E>
[[nodiscard]] Errno decodeAllocArray(const char *p, int avail, int n, int maxN, const NodeChar *ncP, E *outP,
                                     void (*cnv)(E *));

template <typename T>
Errno decodeAllocRecord(const char *p, int avail, int recLen, const NodeChar *ncP, T *outP, void (*cnv)(T *))
{
  if (recLen < 0 || recLen > static_cast<int>(sizeof(T)) || p == nullptr || avail < recLen)
    return E_INVAL;
  memset(static_cast<void *>(outP), 0, sizeof(T));
  memcpy(static_cast<void *>(outP), p, static_cast<size_t>(recLen));
  if (allocPeerSwapped(ncP) && cnv != nullptr)
    cnv(outP);
  return E_OK;
}

template <typename E>
Errno decodeAllocArray(const char *p, int avail, int n, int maxN, const NodeChar *ncP, E *outP, void (*cnv)(E *))
{
  if (n < 0 || n > maxN || avail < 0 || static_cast<int64_t>(n) * static_cast<int64_t>(sizeof(E)) > avail)
    return E_INVAL;
  if (n == 0)
    return E_OK;
  memcpy(static_cast<void *>(outP), p, static_cast<size_t>(n) * sizeof(E));
  if (allocPeerSwapped(ncP) && cnv != nullptr)
    for (int i = 0; i < n; i++)
      cnv(&outP[i]);
  return E_OK;
}

#endif
