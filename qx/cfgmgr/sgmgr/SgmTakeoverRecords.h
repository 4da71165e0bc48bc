// The takeover query of a new file system manager (service 2, type 25)
// and each node's 64-byte answer.  Both travel in the sender's byte order;
// the disk address of the spare log file stays in disk byte order.  The
// decoders check the length before any field is read: 22 for a record
// that does not hold what it must.
#ifndef QX_CFGMGR_SGMGR_SGMTAKEOVERRECORDS_H
#define QX_CFGMGR_SGMGR_SGMTAKEOVERRECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/disk/fsDiskAddr.h"

// Flags of the answer beside the node's mount request flags.
const uint32_t TakeoverSuspended = 0x40;
const uint32_t TakeoverServesTokens = 0x80;
// panicState of the answer.
const int32_t TakeoverNotPanicked = 0;
const int32_t TakeoverPanicked = 1;
const int32_t TakeoverPanickedOld = 2;

struct TakeoverQueryReply
{
  uint32_t flags;
  int32_t logGroup;
  DiskAddr96 spareLogDA;
  uint32_t unused1;
  LLMigrateRange llMigrRange;
  int32_t panicState;
  int32_t fluxarExport;
};
static_assert(sizeof(TakeoverQueryReply) == 64);
static_assert(offsetof(TakeoverQueryReply, logGroup) == 4);
static_assert(offsetof(TakeoverQueryReply, spareLogDA) == 8);
static_assert(offsetof(TakeoverQueryReply, llMigrRange) == 24);
static_assert(offsetof(TakeoverQueryReply, llMigrRange) + offsetof(LLMigrateRange, snapId) == 32);
static_assert(offsetof(TakeoverQueryReply, llMigrRange) + offsetof(LLMigrateRange, fromBlock) == 40);
static_assert(offsetof(TakeoverQueryReply, llMigrRange) + offsetof(LLMigrateRange, toBlock) == 48);
static_assert(offsetof(TakeoverQueryReply, panicState) == 56);
static_assert(offsetof(TakeoverQueryReply, fluxarExport) == 60);

// The answer of a node that does not know the file system: no mount, no
// log group, no spare, no migration, not panicked.
TakeoverQueryReply takeoverReplyUnknown();

// The query: the file system's id, its name (NUL-terminated, not empty)
// and the new manager's appointment number.
struct SgmTakeoverQueryRec
{
  DiskUID uid;
  const char *nameP = nullptr;
  int32_t mgrSeq = 0;
};
[[nodiscard]] Errno decodeTakeoverQuery(const char *dataP, uint32_t len, bool swap, SgmTakeoverQueryRec *outP);
// An answer as received (at least 64 bytes; more is not read), in this
// node's byte order, the export word made 0 or 1.
[[nodiscard]] Errno decodeTakeoverReply(const char *dataP, uint32_t len, bool swap, TakeoverQueryReply *outP);

#endif
