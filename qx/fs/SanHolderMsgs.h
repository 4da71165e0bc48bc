// The SAN service's messages from a file's metanode to the other holders
// of its metanode token (service 17 types 0 to 2): the lease query, the
// unlock that ends a node's hold of the file's map, and the flush that has
// a node write the file's cached data back.  The senders are
// OpenFile::sanUnlockMap and OpenFile::sanFlushFile.
#ifndef QX_FS_SANHOLDERMSGS_H
#define QX_FS_SANHOLDERMSGS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/fs/SanMNodeMsgs.h"

class NodeChar;

// Asks the receiver to write the file's cached data back (types 1, 2).
const uint32_t SAN_MH_FLUSH = 0x1;

// The request of types 0 to 2, in the sender's byte order: the first 36
// bytes of the record travel (the file id and the flags).
struct sanMdcMHInfo
{
  sanFileId fileId;
  uint32_t flags;
  uint32_t pad;  // not sent
};
static_assert(sizeof(sanMdcMHInfo) == 40);
static_assert(offsetof(sanMdcMHInfo, flags) == 32);
const uint32_t SAN_MH_INFO_LEN = 36;

void cnvsanMdcMHInfo(sanMdcMHInfo *p);

// A received request: at least 36 bytes (22 otherwise), converted when
// the sender's byte order differs.
[[nodiscard]] Errno sanMHRequest(const RpcContext *rctxP, const char *dataP, sanMdcMHInfo *outP);
// A type-0 reply: at least 8 bytes (22 otherwise), converted likewise.
[[nodiscard]] Errno sanQueryReply(const NodeChar *ncP, const char *dataP, uint32_t len, HiResTime *outP);

[[nodiscard]] Errno mhSanQueryLockedMap(RpcContext *rctxP, char *dataP);
[[nodiscard]] Errno mhSanUnlockMap(RpcContext *rctxP, char *dataP);
[[nodiscard]] Errno mhSanFlushFile(RpcContext *rctxP, char *dataP);

// The three handlers put into service 17's table.
void registerSanHolderHandlers();

#endif
