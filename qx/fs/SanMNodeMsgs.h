// The SAN records of the metanode service (service 7): the active map
// (type 14), the unlock (type 15) with its reply and the set sizes (type
// 16), and the file id they and the SAN messages between nodes (service
// 17) carry.  Each record is sent in the sender's byte order; the views
// check that the bytes received hold the record (22 otherwise, nothing
// converted) before they convert it in place for a peer of the other
// byte order.
#ifndef QX_FS_SANMNODEMSGS_H
#define QX_FS_SANMNODEMSGS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/fs/FileKey.h"
#include "qx/fs/MNodeFileOpMsgs.h"
#include "qx/fs/MNodeMsgs.h"

class OpenFile;

// A file on the wire for the SAN service (32 bytes): its file system's
// unique id (never converted), then its file id.
struct sanFileId
{
  DiskUID fsUid;
  FileUIDRpc fileId;

  // The file of a cached open file (the inode number's sign in the high
  // word, as the receivers ignore it).
  static sanFileId of(const OpenFile *ofP);
};
static_assert(sizeof(sanFileId) == 32);
static_assert(offsetof(sanFileId, fileId) == 8);
void cnvsanFileId(sanFileId *p);

// The active map (72 bytes).
struct sanLockedMapInfo
{
  sanFileId fileId;
  FileKey key;
  uint32_t clientNode;  // NodeAddr
  HiResTime leaseExpiry;
  uint32_t addHolder;  // the first-hold flag, normalised to 0 or 1
};
static_assert(sizeof(sanLockedMapInfo) == 72);
static_assert(offsetof(sanLockedMapInfo, key) == 32);
static_assert(offsetof(sanLockedMapInfo, clientNode) == 56);
static_assert(offsetof(sanLockedMapInfo, leaseExpiry) == 60);
static_assert(offsetof(sanLockedMapInfo, addHolder) == 68);

// The unlock (40 bytes).
struct sanUnlockMapInfo
{
  sanFileId fileId;
  uint32_t dropHolder;  // the had-map flag, normalised to 0 or 1
  uint32_t pad;
};
static_assert(sizeof(sanUnlockMapInfo) == 40);
static_assert(offsetof(sanUnlockMapInfo, dropHolder) == 32);

// The unlock's reply (8 bytes).
struct sanUnlockMapReply
{
  int32_t err;
  uint32_t mapReleased;  // the may-clear flag, normalised to 0 or 1
};
static_assert(sizeof(sanUnlockMapReply) == 8);
static_assert(offsetof(sanUnlockMapReply, mapReleased) == 4);

// The set sizes (56 bytes): new file size, allocation size, third size;
// -1 where not given.
struct sanSetSizesInfo
{
  sanFileId fileId;
  int64_t sanSize1;
  int64_t sanSize2;
  int64_t sanSize3;
};
static_assert(sizeof(sanSetSizesInfo) == 56);
static_assert(offsetof(sanSetSizesInfo, sanSize1) == 32);
static_assert(offsetof(sanSetSizesInfo, sanSize2) == 40);
static_assert(offsetof(sanSetSizesInfo, sanSize3) == 48);

// The one-Errno replies of types 14 and 16.
struct sanErrnoReply
{
  int32_t err;
};
static_assert(sizeof(sanErrnoReply) == 4);

void cnvsanLockedMapInfo(sanLockedMapInfo *p);
void cnvsanUnlockMapInfo(sanUnlockMapInfo *p);
void cnvsanUnlockMapReply(sanUnlockMapReply *p);
void cnvsanSetSizesInfo(sanSetSizesInfo *p);

// A received SAN record of type T: at least its bytes (22 otherwise),
// converted and normalised in place; T copied out by record().
template <typename T>
class rpc_sanRecord : public rpc_mnView
{
 public:
  using rpc_mnView::rpc_mnView;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  T record() const;
};
using rpc_mnMsgSanActiveMap = rpc_sanRecord<sanLockedMapInfo>;
using rpc_mnMsgSanUnlockMap = rpc_sanRecord<sanUnlockMapInfo>;
using rpc_mnMsgSanSetFileSizes = rpc_sanRecord<sanSetSizesInfo>;
using rpc_mnReplySanActiveMap = rpc_sanRecord<sanErrnoReply>;
using rpc_mnReplySanUnlockMap = rpc_sanRecord<sanUnlockMapReply>;
using rpc_mnReplySanSetFileSizes = rpc_sanRecord<sanErrnoReply>;

// The requesting node of an active map in this node's numbering: an
// ordinary address takes the sender's cluster index in its top byte when
// the sender's characteristics carry one; reserved addresses
// (0xFF800000 and above) stay.
void setcisanLockedMapInfo(sanLockedMapInfo *p, const NodeChar *ncP);

#endif
