// The metanode service (service 7, version 1) on the wire: its 20 message
// types in their fixed order, and the records of the inode exchange, each
// defined once here with its offsets checked.  Messages travel in the
// sender's byte order; a receiver converts a record in place, once, when
// the peer's order differs.  File system ids and inode images are never
// swapped (the image is big-endian already).
//
// A received record is read only through its view, whose cnvmsg first
// checks that the bytes received hold it (22 otherwise, the record left
// untouched): a peer's short message or an address list longer than the
// message is refused, never read past its length.
#ifndef QX_FS_MNODEMSGS_H
#define QX_FS_MNODEMSGS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/UnalignedRecord.h"
#include "qx/fs/FileKey.h"

const int MN_SERVICE = 7;
const int MN_VERSION = 1;

enum MNodeMsgType
{
  mnMsgGetInode = 0,
  mnMsgPutInode = 1,
  mnMsgGetIndBlock = 2,
  mnMsgUpdateDataBlockDiskAddrs = 3,
  mnMsgFileSync = 4,
  mnMsgPushDiskAddrs = 5,  // no handler
  mnMsgForceInodeFlags = 6,
  mnMsgGetMtime = 7,
  mnMsgRepairFile = 8,
  mnMsgDoubleUpdateDiskAddr = 9,
  mnMsgFTrunc = 10,
  mnMsgFClear = 11,
  mnMsgRemoveFile = 12,
  mnMsgFindIndBlocksInRange = 13,  // no handler
  mnMsgSanActiveMap = 14,
  mnMsgSanUnlockMap = 15,
  mnMsgSanSetFileSizes = 16,
  mnMsgSanRepairFile = 17,
  mnMsgUpdateInodeAndIndBlock = 18,  // no handler
  mnMsgRelaySyncMsg = 19,
  MN_NTYPES = 20,
};

// The message's name in the service's table.
const char *mnMsgName(int type);

// The key converted in place for a peer of the other byte order: the
// file system id (bytes 0-7) untouched, the inode number swapped as 64
// bits, the snapshot and fileset ids as 32 bits.
void cnvFileKey(FileKey *keyP);

// The fixed part of a get reply (48 bytes).
struct AuxGetInodeData
{
  int64_t synchedFSize;            // the metanode's synched file size
  uint64_t flushVersion;           // the metanode's inode flush version
  uint32_t synchedModifiedSnapId;  // the modified-snapshot id as synced there
  uint32_t assignedInodeFlags;
  int32_t dataShipMode;            // DataShippingMode; 0 without a run
  uint32_t rsvd;                   // ignored
  DiskUID mnDataShipID;            // opaque
  int32_t dsPartitionSize;
  int32_t mnDSNumServers;          // agent addresses that follow
};
static_assert(sizeof(AuxGetInodeData) == 48);
static_assert(offsetof(AuxGetInodeData, flushVersion) == 8);
static_assert(offsetof(AuxGetInodeData, synchedModifiedSnapId) == 16);
static_assert(offsetof(AuxGetInodeData, assignedInodeFlags) == 20);
static_assert(offsetof(AuxGetInodeData, dataShipMode) == 24);
static_assert(offsetof(AuxGetInodeData, rsvd) == 28);
static_assert(offsetof(AuxGetInodeData, mnDataShipID) == 32);
static_assert(offsetof(AuxGetInodeData, dsPartitionSize) == 40);
static_assert(offsetof(AuxGetInodeData, mnDSNumServers) == 44);
void cnvAuxGetInodeData(AuxGetInodeData *p);

// The inode image that travels: the on-disk inode's header and the first
// bytes of its address area, 152 bytes in all.  A receiver uses header
// length + 24 bytes of it.
struct Inode96
{
  char bytes[152];
};
static_assert(sizeof(Inode96) == 152);
const int MN_IMAGE_ADDR_BYTES = 24;  // of the address area, after the header

// The put request (176 bytes): the key, then the image.
struct MnPutInodeMsg
{
  FileKey key;
  Inode96 image;
};
static_assert(sizeof(MnPutInodeMsg) == 176);
static_assert(offsetof(MnPutInodeMsg, image) == 24);

// The put reply (24 bytes).
struct AuxPutInodeData
{
  int64_t synchedFSize;         // after the merge
  uint64_t flushVersionBefore;  // before the merge
  uint64_t flushVersionAfter;   // after the merge
};
static_assert(sizeof(AuxPutInodeData) == 24);
static_assert(offsetof(AuxPutInodeData, flushVersionBefore) == 8);
static_assert(offsetof(AuxPutInodeData, flushVersionAfter) == 16);
void cnvAuxPutInodeData(AuxPutInodeData *p);

// The smallest get reply: the fixed part and the image, no agents.
const uint32_t MN_GET_REPLY_MIN = sizeof(AuxGetInodeData) + sizeof(Inode96);

// Whether records from this peer arrive in the other byte order.
inline bool mnPeerSwapped(const NodeChar *ncP)
{
  return ncP != nullptr && ncP->otherByteOrder != 0;
}

// A received message or reply: its length and first byte.
class rpc_mnView
{
 public:
  uint32_t msgLen;
  char *msgDataP;
  rpc_mnView(char *p, uint32_t len) : msgLen(len), msgDataP(p) {}

 protected:
  // 22 without data or with fewer than min bytes.
  [[nodiscard]] Errno checkMin(uint32_t min) const
  {
    return msgDataP != nullptr && msgLen >= min ? E_OK : E_INVAL;
  }
};

// A request whose first record is the key: the get request, and the
// key-first requests of the service's other types.
class rpc_mnMsgKey : public rpc_mnView
{
 public:
  using rpc_mnView::rpc_mnView;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  FileKey key() const;
};
using rpc_mnMsgGetInode = rpc_mnMsgKey;

// The get reply: the fixed part, mnDSNumServers agent addresses, the
// image.  cnvmsg also rewrites agent addresses of another cluster's
// metanode into this node's numbering of that cluster (reserved
// addresses stay).
class rpc_mnReplyGetInode : public rpc_mnView
{
 public:
  using rpc_mnView::rpc_mnView;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  AuxGetInodeData auxData() const;
  // The agent list and the image; only after a successful cnvmsg.
  const char *dsAgentListP() const { return msgDataP + sizeof(AuxGetInodeData); }
  NodeAddr dsAgent(int i) const;
  const char *imageP() const;
};

// The put request: only the key is converted.
class rpc_mnMsgPutInode : public rpc_mnView
{
 public:
  using rpc_mnView::rpc_mnView;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  FileKey key() const;
  const char *imageP() const { return msgDataP + offsetof(MnPutInodeMsg, image); }
};

class rpc_mnReplyPutInode : public rpc_mnView
{
 public:
  using rpc_mnView::rpc_mnView;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  AuxPutInodeData auxData() const;
};

// A 4- or 8-byte field of a metanode record swapped in place: a record
// from a node of the other byte order.
template <typename T>
inline void mnSwapField(T *p)
{
  static_assert(sizeof(T) == 4 || sizeof(T) == 8);
  if constexpr (sizeof(T) == 4)
    *p = static_cast<T>(ByteSwap32(static_cast<uint32_t>(*p)));
  else
    *p = static_cast<T>(ByteSwap64(static_cast<uint64_t>(*p)));
}

#endif
