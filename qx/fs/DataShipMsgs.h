// The data-shipping service (service 4, version 1) on the wire: its 12
// message types and the records of the run's set-up and mode changes and
// of the shipped transfers, each defined once here with its offsets
// checked.  Records travel in the sender's byte order; a receiver converts
// them in place, once, when the peer's order differs.  File system ids and
// run ids are never swapped.
//
// A received message is read only through dsReadMsg, which first checks
// that the bytes received hold the fixed part and the address list its
// count announces (22 otherwise, nothing converted): a peer's short
// message is refused, never read past its length.
#ifndef QX_FS_DATASHIPMSGS_H
#define QX_FS_DATASHIPMSGS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/UnalignedRecord.h"
#include "qx/tasking/DataShipXferRecords.h"

class OpenFile;

const int DS_SERVICE = 4;
const int DS_VERSION = 1;

enum DSMsgType
{
  dsMsgReadData = 0,
  dsMsgWriteData = 1,
  dsMsgStartHint = 2,
  dsMsgStopHint = 3,
  dsMsgVoteHint = 4,
  dsMsgBegin = 5,
  dsMsgEnd = 6,
  dsMsgFlushEnd = 7,
  dsMsgAbort = 8,
  dsMsgQueryWriters = 9,  // no node of this system sends it
  dsMsgUpdateMode = 10,
  dsMsgPrefetch = 11,
  DS_NTYPES = 12,
};


// A start hint: the file, the instances the run expects, the issuer's
// open flags and an explicit mapping (0, 0 without one), followed by
// nDSAgentSlots addresses.
struct dsHintRequestInfo
{
  dsFileId id;
  int32_t nInstances;
  int32_t openFlags;
  int32_t dsPartitionSize;
  int32_t nDSAgentSlots;
};
static_assert(sizeof(dsHintRequestInfo) == 48);
static_assert(offsetof(dsHintRequestInfo, nInstances) == 32);
static_assert(offsetof(dsHintRequestInfo, openFlags) == 36);
static_assert(offsetof(dsHintRequestInfo, dsPartitionSize) == 40);
static_assert(offsetof(dsHintRequestInfo, nDSAgentSlots) == 44);

// A stop hint: the file and the run (40 bytes).
struct dsStopRequestInfo
{
  dsFileId id;
};
static_assert(sizeof(dsStopRequestInfo) == 32);
struct dsStopHintMsg
{
  dsStopRequestInfo info;
  DiskUID dataShipID;  // never swapped
};
static_assert(sizeof(dsStopHintMsg) == 40);
static_assert(offsetof(dsStopHintMsg, dataShipID) == 32);

// The record of every mode change (VoteHint to UpdateMode).
struct dsChgModeInfo
{
  dsFileId id;
  DiskUID dataShipID;  // never swapped
  int32_t dsMode;
  int32_t markStale;   // normalised to 0 or 1 when converted
  int32_t resultRC;
  int32_t dsPartitionSize;  // 0 without a mapping
  int32_t nDSAgentSlots;    // 0 without a mapping
  int32_t rsvd;
};
static_assert(sizeof(dsChgModeInfo) == 64);
static_assert(offsetof(dsChgModeInfo, dataShipID) == 32);
static_assert(offsetof(dsChgModeInfo, dsMode) == 40);
static_assert(offsetof(dsChgModeInfo, markStale) == 44);
static_assert(offsetof(dsChgModeInfo, resultRC) == 48);
static_assert(offsetof(dsChgModeInfo, dsPartitionSize) == 52);
static_assert(offsetof(dsChgModeInfo, nDSAgentSlots) == 56);
static_assert(offsetof(dsChgModeInfo, rsvd) == 60);

// The vote carries the run's open flags (32 bits) behind the record.
const uint32_t DS_VOTE_MSG_LEN = sizeof(dsChgModeInfo) + sizeof(int32_t);
static_assert(DS_VOTE_MSG_LEN == 68);




// The one-way prefetch request of one block.
struct dsPrefetchRequestInfo
{
  dsFileId fileId;
  DiskUID dataShipID;  // never swapped
  int64_t block;
};
static_assert(sizeof(dsPrefetchRequestInfo) == 48);
static_assert(offsetof(dsPrefetchRequestInfo, block) == 40);

// The converters, for a record from a peer of the other byte order.
void cnvdsFileId(dsFileId *p);
void cnvdsHintRequestInfo(dsHintRequestInfo *p);
void cnvdsChgModeInfo(dsChgModeInfo *p);
void cnvdsPrefetchList(dsPrefetchList *p);
void cnvdsRWRequestHeader(dsRWRequestHeader *p);
void cnvdsRWReplyHeader(dsRWReplyHeader *p);
void cnvdsPrefetchRequestInfo(dsPrefetchRequestInfo *p);

// The smallest message of each mode change and hint.
uint32_t dsMinMsgLen(int type);

// A received message of the set-up and mode-change types (2 to 10)
// checked and converted in place: the fixed record of its type, then for
// the start hint, Begin and UpdateMode the list its slot count announces
// (a negative count refused), whose entries take the sender's cluster
// index (reserved addresses stay).  22 for a message that does not hold
// them, nothing converted then.
[[nodiscard]] Errno dsReadMsg(int type, char *dataP, uint32_t len, const NodeChar *ncP);

// A received shipped read or write (types 0 and 1) or prefetch request
// (11) checked and converted in place: its fixed record whole; for a
// transfer an opType of 0 to 2, a prefetch list of at most 4 blocks, a
// piece of 1 to 2^30 bytes at an offset that does not wrap, and for a
// write the bufLen data bytes behind the header.  22 otherwise.
[[nodiscard]] Errno dsReadXferMsg(int type, char *dataP, uint32_t len, const NodeChar *ncP);
// The agent's reply to a shipped piece of `asked` bytes, its header
// converted in place: a read's reply holds the nBytesXfered data bytes it
// announces, and no reply claims more than was asked.  22 otherwise.
[[nodiscard]] Errno dsReadXferReply(bool isRead, char *dataP, uint32_t len, uint32_t asked, const NodeChar *ncP);

// The agent list behind a converted start hint, Begin or UpdateMode (its
// entries unaligned: copy them out with dsListEntry).
const char *dsAgentListOf(int type, const char *dataP);
NodeAddr dsListEntry(const char *listP, int32_t i);

// The id of a cached file as the service names it.
dsFileId dsFileIdOf(const OpenFile *ofP);

#endif
