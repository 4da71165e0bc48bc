// The allocation message service (service 8, version 1) between the nodes
// and the allocation manager: its message types and the header that opens
// every message and every reply.  A call's payload is the file system's
// DiskUID followed by allocation messages back to back (relay types 0 and
// 1: the owner's NodeAddr, the DiskUID, one header and the body).  The
// bodies of each type come with the protocol.
#ifndef QX_FS_ALLOC_ALLOCMRPC_H
#define QX_FS_ALLOC_ALLOCMRPC_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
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

// ---- What the manager (types 11 to 13, 18, 26 to 28) and other nodes
// (29, 30) send to a client, after the header, and the client's reply
// records.  A record's cnv routine converts it in place from a peer of the
// other byte order; pad words stay.

struct allocMsgBeginFullRecovery
{
  int32_t phase1;           // run phase 1 first
  int32_t recovery;         // passed to phase 2 (free-space recovery)
  AMRealTime mgrStartTime;
  Pad32 pad;
  allocMStatus mStatus;
};
static_assert(sizeof(allocMsgBeginFullRecovery) == 80 && offsetof(allocMsgBeginFullRecovery, mStatus) == 16);

struct allocMsgBeginPoolRecovery
{
  int32_t word0;
  int32_t recovery;
  AMRealTime mgrStartTime;
  int32_t poolId;
  allocMStatus mStatus;
};
static_assert(sizeof(allocMsgBeginPoolRecovery) == 80 && offsetof(allocMsgBeginPoolRecovery, poolId) == 12);

struct allocMsgOldReduceRegions
{
  allocMStatus mStatus;
};
static_assert(sizeof(allocMsgOldReduceRegions) == 64);

struct allocMsgReduceRegions
{
  allocMStatus mStatus;
  int32_t poolId;
  Pad32 pad;
};
static_assert(sizeof(allocMsgReduceRegions) == 72 && offsetof(allocMsgReduceRegions, poolId) == 64);

struct allocMsgOldRevokeOwnership
{
  RegionId regionId;
  int32_t word1;
};
static_assert(sizeof(allocMsgOldRevokeOwnership) == 8);

struct allocMsgRevokeOwnership
{
  RegionId regionId;
  int32_t poolId;
};
static_assert(sizeof(allocMsgRevokeOwnership) == 8);

// Followed by nPools 4-byte pool ids.
struct allocMsgFlushDealloc
{
  int32_t options;
  Pad32 pad;
  int32_t nPools;
};
static_assert(sizeof(allocMsgFlushDealloc) == 12);

// An allocation shipped to the node that serves the cursor; the block's
// replicated address so far travels in its exported 32-byte form.
struct allocMsgAllocBlock
{
  AMCursorId cursorId;
  int32_t cursorDisk;
  AllocMask fgMask;
  int32_t diskNum;
  int32_t nSubblocks;
  int32_t flags;
  int32_t replica;  // 1 a replica allocation, 0 a restricted one
  uint8_t replicas[32];
  int32_t poolId;
};
static_assert(sizeof(allocMsgAllocBlock) == 64 && offsetof(allocMsgAllocBlock, replicas) == 28 &&
              offsetof(allocMsgAllocBlock, poolId) == 60);

// Followed by nElements deallocFuncshipElement entries.
struct allocMsgDeallocBlock
{
  RegionId regionId;
  int32_t nElements;
  int32_t poolId;
  Pad32 pad;
};
static_assert(sizeof(allocMsgDeallocBlock) == 16);

// Reply records: the generic 20 bytes, then per kind.  Lengths: 40 for the
// recovery and reduce replies (the client status at byte 24), 20 for the
// revokes, 32 for an allocation (the address at byte 20), 24 for the rest.
struct allocReplyClientStatus
{
  allocReplyGeneric gen;
  allocCStatus cStatus;
};
static_assert(sizeof(allocReplyClientStatus) == 40 && offsetof(allocReplyClientStatus, cStatus) == 24);
const int AllocReplyGenericLen = 24;
const int AllocReplyRevokeLen = 20;
const int AllocReplyAllocBlockLen = 32;
const int AllocReplyClientStatusLen = 40;

void cnvAllocMsgBeginFullRecovery(allocMsgBeginFullRecovery *p);
void cnvAllocMsgBeginPoolRecovery(allocMsgBeginPoolRecovery *p);
void cnvAllocMsgOldReduceRegions(allocMsgOldReduceRegions *p);
void cnvAllocMsgReduceRegions(allocMsgReduceRegions *p);
void cnvAllocMsgOldRevokeOwnership(allocMsgOldRevokeOwnership *p);
void cnvAllocMsgRevokeOwnership(allocMsgRevokeOwnership *p);
void cnvAllocMsgFlushDealloc(allocMsgFlushDealloc *p);
void cnvAllocMsgAllocBlock(allocMsgAllocBlock *p);
void cnvAllocMsgDeallocBlock(allocMsgDeallocBlock *p);

#endif
