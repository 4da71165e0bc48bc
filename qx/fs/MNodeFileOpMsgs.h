// The records of the whole-file operations a node sends to a file's
// metanode when it may not run them itself: truncate (type 10), clear
// (type 11) and remove (type 12), and the wire form of a file id they
// carry.  Each record is defined once here with its offsets checked; the
// views check that the bytes received are the record (22 otherwise,
// nothing converted) before they convert it in place for a peer of the
// other byte order.
#ifndef QX_FS_MNODEFILEOPMSGS_H
#define QX_FS_MNODEFILEOPMSGS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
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

void cnvFileUIDRpc(FileUIDRpc *p);
void cnvMnFTruncInfo(MnFTruncInfo *p);
void cnvMnFClearInfo(MnFClearInfo *p);
void cnvMnRemoveInfo(MnRemoveInfo *p);
void cnvMnRemoveReply(MnRemoveReply *p);

// A truncate or clear request of exactly its record's length whose
// context is set.
template <typename T>
class rpc_mnSizeChange : public rpc_mnRecord<T>
{
 public:
  using rpc_mnRecord<T>::rpc_mnRecord;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
};
using rpc_mnMsgFTrunc = rpc_mnSizeChange<MnFTruncInfo>;
using rpc_mnMsgFClear = rpc_mnSizeChange<MnFClearInfo>;

// The remove request: the record, a context, and a name of at most 255
// bytes whose zero byte is inside the message.
class rpc_mnMsgRemoveFile : public rpc_mnRecord<MnRemoveInfo, sizeof(MnRemoveInfo) + 1>
{
 public:
  using rpc_mnRecord::rpc_mnRecord;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  const char *name() const { return msgDataP + sizeof(MnRemoveInfo); }
};

using rpc_mnReplyRemoveFile = rpc_mnRecord<MnRemoveReply>;

#endif
