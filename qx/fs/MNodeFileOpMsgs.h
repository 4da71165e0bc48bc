// The records of the whole-file operations a node sends to a file's
// metanode when it may not run them itself: repair (type 8), truncate
// (type 10), clear (type 11) and remove (type 12), and the wire form of a
// file id they carry.  Each record is defined once here with its offsets checked; the
// views check that the bytes received are the record (22 otherwise,
// nothing converted) before they convert it in place for a peer of the
// other byte order.
#ifndef QX_FS_MNODEFILEOPMSGS_H
#define QX_FS_MNODEFILEOPMSGS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/MNodeBlockMsgs.h"

// A file id on the wire (24 bytes): the inode number widened to 64 bits,
// the generation as a number, the snapshot and fileset ids.
struct FileUIDRpc
{
  uint64_t inodeNum;
  uint32_t genNum;
  uint32_t snapId;
  uint32_t filesetId;
  uint32_t pad;

  static FileUIDRpc of(const FileUID &id);
  // The id back; false for an inode number no file has.
  [[nodiscard]] bool toFileUID(FileUID *idP) const;
};
static_assert(sizeof(FileUIDRpc) == 24);
static_assert(offsetof(FileUIDRpc, genNum) == 8);
static_assert(offsetof(FileUIDRpc, snapId) == 12);
static_assert(offsetof(FileUIDRpc, filesetId) == 16);

// The truncate request: exactly 64 bytes.
struct MnFTruncInfo
{
  uint32_t fsUid[2];  // opaque
  FileUIDRpc fileId;
  int64_t newSize;
  int64_t expectedSize;
  int32_t flags;  // the caller's open flags
  int32_t checkSize;  // Boolean
  uint32_t quotaFlags;
  int32_t context;  // the caller's operation context, never 0
};
static_assert(sizeof(MnFTruncInfo) == 64);
static_assert(offsetof(MnFTruncInfo, fileId) == 8);
static_assert(offsetof(MnFTruncInfo, newSize) == 32);
static_assert(offsetof(MnFTruncInfo, expectedSize) == 40);
static_assert(offsetof(MnFTruncInfo, flags) == 48);
static_assert(offsetof(MnFTruncInfo, checkSize) == 52);
static_assert(offsetof(MnFTruncInfo, quotaFlags) == 56);
static_assert(offsetof(MnFTruncInfo, context) == 60);

// The clear request: exactly 64 bytes.
struct MnFClearInfo
{
  uint32_t fsUid[2];
  FileUIDRpc fileId;
  int64_t offset;
  int64_t length;
  int32_t flags;
  uint32_t quotaFlags;
  int32_t context;
  int32_t pad;
};
static_assert(sizeof(MnFClearInfo) == 64);
static_assert(offsetof(MnFClearInfo, offset) == 32);
static_assert(offsetof(MnFClearInfo, length) == 40);
static_assert(offsetof(MnFClearInfo, flags) == 48);
static_assert(offsetof(MnFClearInfo, quotaFlags) == 52);
static_assert(offsetof(MnFClearInfo, context) == 56);

// The remove request's fixed part (72 bytes); the entry's name follows
// with its terminating zero byte.
struct MnRemoveInfo
{
  uint32_t fsUid[2];
  FileUIDRpc dirId;
  FileUIDRpc targetId;  // as the requester's own remove found it
  int32_t context;
  int32_t smbLockMode;
  int32_t removeFlags;  // Boolean
  int32_t pad;
};
static_assert(sizeof(MnRemoveInfo) == 72);
static_assert(offsetof(MnRemoveInfo, dirId) == 8);
static_assert(offsetof(MnRemoveInfo, targetId) == 32);
static_assert(offsetof(MnRemoveInfo, context) == 56);
static_assert(offsetof(MnRemoveInfo, smbLockMode) == 60);
static_assert(offsetof(MnRemoveInfo, removeFlags) == 64);
// The longest name a remove carries.
const uint32_t MN_REMOVE_NAME_MAX = 255;

// The remove reply (16 bytes): the inode the metanode removed and the
// remove's own result.
struct MnRemoveReply
{
  int64_t inodeNum;
  int32_t err;
  int32_t pad;
};
static_assert(sizeof(MnRemoveReply) == 16);
static_assert(offsetof(MnRemoveReply, err) == 8);

// The repair request's fixed head (32 bytes); the repair pools' count
// and ids, then the delete pools' count and ids follow (at least 40
// bytes in all, 32-bit words each).
struct MnRepairHead
{
  int32_t repairFlags;
  uint32_t genNum;
  FileKey key;
};
static_assert(sizeof(MnRepairHead) == 32);
static_assert(offsetof(MnRepairHead, genNum) == 4);
static_assert(offsetof(MnRepairHead, key) == 8);
const uint32_t MN_REPAIR_MIN_LEN = sizeof(MnRepairHead) + 8;

// The repair reply (4 bytes): whether the file's resulting inode flags
// were recorded (Boolean).
struct MnRepairReply
{
  int32_t flagsRecorded;
};
static_assert(sizeof(MnRepairReply) == 4);

void cnvFileUIDRpc(FileUIDRpc *p);
void cnvMnFTruncInfo(MnFTruncInfo *p);
void cnvMnFClearInfo(MnFClearInfo *p);
void cnvMnRemoveInfo(MnRemoveInfo *p);
void cnvMnRemoveReply(MnRemoveReply *p);

// The quota flags a requester may claim for its caller: root's user and
// group exemptions, as a local caller's are made.
const uint32_t MN_CALLER_QUOTA_FLAGS = 0x3;

// Whether a requester's operation context is one a caller can have (one
// the DMAPI lock table has a row of modes for): anything else would stop
// this daemon at its first DMAPI lock.
[[nodiscard]] bool validCallerContext(int32_t context);

// A truncate or clear request of exactly its record's length whose
// context is valid, whose quota flags claim no more than root's
// exemptions and whose sizes are ones a local caller could give (22
// otherwise).
template <typename T>
class rpc_mnSizeChange : public rpc_mnRecord<T>
{
 public:
  using rpc_mnRecord<T>::rpc_mnRecord;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
};
using rpc_mnMsgFTrunc = rpc_mnSizeChange<MnFTruncInfo>;
using rpc_mnMsgFClear = rpc_mnSizeChange<MnFClearInfo>;

// The remove request: the record, a valid context, and a name of at most
// 255 bytes whose zero byte is inside the message.
class rpc_mnMsgRemoveFile : public rpc_mnRecord<MnRemoveInfo, sizeof(MnRemoveInfo) + 1>
{
 public:
  using rpc_mnRecord::rpc_mnRecord;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  const char *name() const { return msgDataP + sizeof(MnRemoveInfo); }
};

using rpc_mnReplyRemoveFile = rpc_mnRecord<MnRemoveReply>;

// The repair request: the head, then both pool lists, each count and its
// ids inside the message (checked one list at a time, in 64 bits); the
// lists read into SGPoolIdLists, more than 8 distinct ids in one refused.
class rpc_mnMsgRepairFile : public rpc_mnView
{
 public:
  using rpc_mnView::rpc_mnView;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  MnRepairHead head() const;
  FileKey key() const { return head().key; }
  [[nodiscard]] Errno repairPools(SGPoolIdList *listP) const { return readList(sizeof(MnRepairHead), listP); }
  [[nodiscard]] Errno deletePools(SGPoolIdList *listP) const;

 private:
  int32_t countAt(uint32_t off) const;
  [[nodiscard]] Errno readList(uint32_t off, SGPoolIdList *listP) const;
};

// The repair reply, its Boolean 0 or 1.
using rpc_mnReplyRepairFile = rpc_mnRecord<MnRepairReply>;

// Adds a pool id from another node to a list: as addToList, but a ninth
// distinct id is 22, not an assertion.
[[nodiscard]] Errno addPeerPoolId(SGPoolIdList *listP, SGPoolId id);

#endif
