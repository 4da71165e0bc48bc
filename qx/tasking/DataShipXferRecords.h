// The records of a shipped transfer that the module builds and the
// data-shipping service carries: the file id of every message of the
// service, the blocks a sender will want next, and the request and reply
// headers of a shipped read or write.  One definition for the module and
// the daemon.  Records travel in the sender's byte order; file system ids
// and run ids are never swapped.  They sit with the module's mailbox
// records (MBDataShipParms.h), which carry them.  Built into the module as
// well: nothing here may need the C library.
#ifndef QX_TASKING_DATASHIPXFERRECORDS_H
#define QX_TASKING_DATASHIPXFERRECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/DiskUID.h"

// The file in every message of the service.
struct dsFileId
{
  DiskUID fsId;       // the file system's unique id, never swapped
  int64_t inodeNum;   // sign-extended from the 32-bit inode number
  uint32_t genNum;
  uint32_t snapId;
  uint32_t filesetId;
  uint32_t rsvd;      // never swapped
};
static_assert(sizeof(dsFileId) == 32);
static_assert(offsetof(dsFileId, inodeNum) == 8);
static_assert(offsetof(dsFileId, genNum) == 16);
static_assert(offsetof(dsFileId, snapId) == 20);
static_assert(offsetof(dsFileId, filesetId) == 24);
static_assert(offsetof(dsFileId, rsvd) == 28);

// The blocks a sender of a transfer will want next.  The list travels
// only in a read or write header, so its first byte carries the quota
// flags of the piece's writer (0x1 user, 0x2 group exempt; 0 for a read):
// one byte, the same in either byte order, never swapped.
struct dsPrefetchList
{
  uint8_t writerQuotaFlags;
  uint8_t rsvd[3];  // never swapped
  int32_t nBlocks;
  int64_t blocks[4];
};
static_assert(sizeof(dsPrefetchList) == 40);
static_assert(offsetof(dsPrefetchList, rsvd) == 1);
static_assert(offsetof(dsPrefetchList, nBlocks) == 4);
static_assert(offsetof(dsPrefetchList, blocks) == 8);

// The header of a shipped read or write.
struct dsRWRequestHeader
{
  dsFileId fileId;
  DiskUID dataShipID;  // never swapped
  int32_t opType;      // 0 read, 1 write, 2 write of an append open
  int32_t appendAtEnd;
  int64_t offset;
  uint32_t bufLen;
  uint32_t appendLen;
  int64_t partitionNum;
  dsPrefetchList prefetchList;
};
static_assert(sizeof(dsRWRequestHeader) == 112);
static_assert(offsetof(dsRWRequestHeader, dataShipID) == 32);
static_assert(offsetof(dsRWRequestHeader, opType) == 40);
static_assert(offsetof(dsRWRequestHeader, appendAtEnd) == 44);
static_assert(offsetof(dsRWRequestHeader, offset) == 48);
static_assert(offsetof(dsRWRequestHeader, bufLen) == 56);
static_assert(offsetof(dsRWRequestHeader, appendLen) == 60);
static_assert(offsetof(dsRWRequestHeader, partitionNum) == 64);
static_assert(offsetof(dsRWRequestHeader, prefetchList) == 72);

// The agent's answer: the bytes moved and, for an appending write, where
// it was placed (the size before it).
struct dsRWReplyHeader
{
  uint32_t rsvd0;  // never swapped
  uint32_t rsvd1;
  uint32_t nBytesXfered;
  uint32_t rsvd2;
  int64_t appendOffset;
};
static_assert(sizeof(dsRWReplyHeader) == 24);
static_assert(offsetof(dsRWReplyHeader, nBytesXfered) == 8);
static_assert(offsetof(dsRWReplyHeader, appendOffset) == 16);

// The request opTypes.
const int32_t DS_OP_READ = 0;
const int32_t DS_OP_WRITE = 1;
const int32_t DS_OP_APPEND = 2;
// The most blocks a transfer's prefetch list names.
const int32_t DS_MAX_PREFETCH_BLOCKS = 4;
// The quota flags a writer's piece may claim: root's user and group
// exemptions, as on a local write.
const uint8_t DS_WRITER_QUOTA_FLAGS = 0x3;

#endif
