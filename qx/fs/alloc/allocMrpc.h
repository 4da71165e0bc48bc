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

#endif
