// The records of the metanode service's messages that a node which is
// not a file's metanode uses to read and write the file: the fetch of a
// leaf indirect block's slots (type 2), the batch of address changes
// (type 3), the file's flush there (type 4), the forced inode flags
// (type 6), the times and block count (type 7), the paired address
// change (type 9) and the sync relay (type 19).  Each record is defined
// once here with its offsets checked; the views check that the bytes
// received hold the record (22 otherwise, nothing converted) before they
// convert it in place for a peer of the other byte order.  Disk
// addresses and indirect-block bytes travel as they are (big-endian).
#ifndef QX_FS_MNODEBLOCKMSGS_H
#define QX_FS_MNODEBLOCKMSGS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/FileKey.h"
#include "qx/fs/MNodeMsgs.h"

// The slots firstDataBlock..lastDataBlock (inclusive) of leaf indirect
// block indBlockIndex.
struct SubIndirectBlock
{
  int64_t indBlockIndex;
  int32_t firstDataBlock;
  int32_t lastDataBlock;

  int numBlocks() const { return lastDataBlock - firstDataBlock + 1; }
};
static_assert(sizeof(SubIndirectBlock) == 16);
static_assert(offsetof(SubIndirectBlock, firstDataBlock) == 8);
static_assert(offsetof(SubIndirectBlock, lastDataBlock) == 12);

// The fetch request (40 bytes).
struct MnGetIndBlockMsg
{
  FileKey key;
  SubIndirectBlock sub;
};
static_assert(sizeof(MnGetIndBlockMsg) == 40);
static_assert(offsetof(MnGetIndBlockMsg, sub) == 24);

// The fixed part of the fetch reply (40 bytes); headerLen bytes of the
// block's header and nDiskAddrs addresses of diskAddrSize bytes follow.
struct GetDBDA
{
  int64_t fileSize;
  int64_t synchedFileSize;
  uint64_t flushVersion;
  int32_t lastBlockSubblocks;
  int32_t headerLen;  // always 44
  int32_t diskAddrSize;
  int32_t nDiskAddrs;
};
static_assert(sizeof(GetDBDA) == 40);
static_assert(offsetof(GetDBDA, synchedFileSize) == 8);
static_assert(offsetof(GetDBDA, flushVersion) == 16);
static_assert(offsetof(GetDBDA, lastBlockSubblocks) == 24);
static_assert(offsetof(GetDBDA, headerLen) == 28);
static_assert(offsetof(GetDBDA, diskAddrSize) == 32);
static_assert(offsetof(GetDBDA, nDiskAddrs) == 36);

// One address change of a batch (40 bytes): only the block number is
// converted.
struct IndirectUpdate96
{
  int64_t blockNum;
  RepDiskAddr addr;    // 12-byte replicas, big-endian
  uint8_t nSubblocks;  // of the new address
  uint8_t status;      // 0: dirty, as every change is when sent
  uint8_t pad[2];
};
static_assert(sizeof(IndirectUpdate96) == 40);
static_assert(offsetof(IndirectUpdate96, addr) == 8);
static_assert(offsetof(IndirectUpdate96, nSubblocks) == 36);
static_assert(offsetof(IndirectUpdate96, status) == 37);

// The most changes one batch carries.
const int MN_MAX_BATCH = 13107;

// The fixed part of a batch (64 bytes); count IndirectUpdate96 follow.
struct UpdateDBDA
{
  FileKey key;
  int64_t fileSize;
  int32_t lastBlockSubblocks;
  uint32_t pad;        // not converted
  uint64_t rangeStart; // the range that caused the shipping: traced only
  uint64_t rangeEnd;
  int32_t flags;
  int32_t count;
};
static_assert(sizeof(UpdateDBDA) == 64);
static_assert(offsetof(UpdateDBDA, fileSize) == 24);
static_assert(offsetof(UpdateDBDA, lastBlockSubblocks) == 32);
static_assert(offsetof(UpdateDBDA, rangeStart) == 40);
static_assert(offsetof(UpdateDBDA, flags) == 56);
static_assert(offsetof(UpdateDBDA, count) == 60);

// The batch reply (24 bytes): the metanode's flush version before the
// batch (the stamp of the changes it carried), after it, and its synched
// file size.
struct MnBatchReply
{
  uint64_t flushVersionBefore;
  uint64_t flushVersionAfter;
  int64_t synchedFileSize;
};
static_assert(sizeof(MnBatchReply) == 24);
static_assert(offsetof(MnBatchReply, flushVersionAfter) == 8);
static_assert(offsetof(MnBatchReply, synchedFileSize) == 16);

// The paired update (the whole request, 176 bytes); the four addresses
// travel in their memory form (fsDiskAddr), not converted.
struct DoubleUpdParms
{
  FileKey key;
  int64_t fileSize;
  int64_t blockNumA;
  int64_t blockNumB;
  unsigned char oldA[32], newA[32], oldB[32], newB[32];

  static fsDiskAddr addrOf(const unsigned char (&bytes)[32]);
  static void put(unsigned char (&bytes)[32], const fsDiskAddr &a);
};
static_assert(sizeof(fsDiskAddr) == 32);
static_assert(sizeof(DoubleUpdParms) == 176);
static_assert(offsetof(DoubleUpdParms, fileSize) == 24);
static_assert(offsetof(DoubleUpdParms, blockNumA) == 32);
static_assert(offsetof(DoubleUpdParms, blockNumB) == 40);
static_assert(offsetof(DoubleUpdParms, oldA) == 48);
static_assert(offsetof(DoubleUpdParms, newA) == 80);
static_assert(offsetof(DoubleUpdParms, oldB) == 112);
static_assert(offsetof(DoubleUpdParms, newB) == 144);

// The file-sync request (32 bytes): the lock mode asked for (the
// metanode takes ro whatever it says), a pad, the key.
struct MnFileSyncMsg
{
  int32_t lockMode;
  uint32_t pad;  // not converted
  FileKey key;
};
static_assert(sizeof(MnFileSyncMsg) == 32);
static_assert(offsetof(MnFileSyncMsg, key) == 8);

// The file-sync reply: 20 bytes on the wire (the record's tail padding
// is not sent).
struct MnFileSyncReply
{
  uint64_t flushVersion;
  int64_t synchedFileSize;
  uint32_t syncedFileModifiedSnapId;
};
static_assert(offsetof(MnFileSyncReply, synchedFileSize) == 8);
static_assert(offsetof(MnFileSyncReply, syncedFileModifiedSnapId) == 16);
const uint32_t MN_FILE_SYNC_REPLY_LEN = 20;

// The sync relay, and the open-file service's sync request it sends on,
// 28 bytes: the key and the flush flags (sent as two pieces).
const uint32_t MN_KEY_AND_WORD_LEN = sizeof(FileKey) + sizeof(int32_t);

// The forced flags (32 bytes).
struct MnForceInodeFlagsMsg
{
  FileKey key;
  int32_t flags;
  uint32_t skipBeginRecord;  // normalised to 0 or 1
};
static_assert(sizeof(MnForceInodeFlagsMsg) == 32);
static_assert(offsetof(MnForceInodeFlagsMsg, flags) == 24);
static_assert(offsetof(MnForceInodeFlagsMsg, skipBeginRecord) == 28);

// The times and block count a stat fetches (32 bytes); an old metanode
// answers only the first 8 (the modification time).
struct MtimeAttrs
{
  uint32_t mtimeSecs, mtimeNsecs;
  uint32_t atimeSecs, atimeNsecs;
  uint32_t ctimeSecs, ctimeNsecs;
  int64_t nFullBlocks;
};
static_assert(sizeof(MtimeAttrs) == 32);
static_assert(offsetof(MtimeAttrs, atimeSecs) == 8);
static_assert(offsetof(MtimeAttrs, ctimeSecs) == 16);
static_assert(offsetof(MtimeAttrs, nFullBlocks) == 24);
const uint32_t MN_MTIME_OLD_LEN = 8;

void cnvSubIndirectBlock(SubIndirectBlock *p);
void cnvGetDBDA(GetDBDA *p);
void cnvUpdateDBDA(UpdateDBDA *p);
void cnvMnBatchReply(MnBatchReply *p);
void cnvDoubleUpdParms(DoubleUpdParms *p);
void cnvMtimeAttrs(MtimeAttrs *p);

// A received record of type T at the start of the data, checked and
// converted by cnvmsg; T is copied out (the data need not be aligned).
template <typename T, uint32_t MinLen = sizeof(T)>
class rpc_mnRecord : public rpc_mnView
{
 public:
  using rpc_mnView::rpc_mnView;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  T record() const;
};

// The fetch request.
class rpc_mnMsgGetIndBlock : public rpc_mnRecord<MnGetIndBlockMsg>
{
 public:
  using rpc_mnRecord::rpc_mnRecord;
  FileKey key() const { return record().key; }
};

// The fetch reply: the fixed part, 44 header bytes and nDiskAddrs
// addresses, all within the reply (22 otherwise: a headerLen other than
// 44, an address size other than 6 or 12, or more addresses than came).
class rpc_mnReplyGetIndBlock : public rpc_mnRecord<GetDBDA>
{
 public:
  using rpc_mnRecord::rpc_mnRecord;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  const char *headerP() const { return msgDataP + sizeof(GetDBDA); }
  const char *addrsP() const { return headerP() + 44; }
};

// The batch: the fixed part and count records, count × 40 bytes within
// the message (checked in 64 bits); the records' block numbers converted.
class rpc_mnMsgUpdateDataBlockDiskAddrs : public rpc_mnRecord<UpdateDBDA>
{
 public:
  using rpc_mnRecord::rpc_mnRecord;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  FileKey key() const { return record().key; }
  IndirectUpdate96 *updatesP() const { return reinterpret_cast<IndirectUpdate96 *>(msgDataP + sizeof(UpdateDBDA)); }
};

using rpc_mnReplyUpdateDataBlockDiskAddrs = rpc_mnRecord<MnBatchReply>;

// The paired update: exactly its 176 bytes.
class rpc_mnMsgDoubleUpdateDiskAddr : public rpc_mnRecord<DoubleUpdParms>
{
 public:
  using rpc_mnRecord::rpc_mnRecord;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  FileKey key() const { return record().key; }
};

class rpc_mnMsgFileSync : public rpc_mnRecord<MnFileSyncMsg>
{
 public:
  using rpc_mnRecord::rpc_mnRecord;
  FileKey key() const { return record().key; }
};

using rpc_mnReplyFileSync = rpc_mnRecord<MnFileSyncReply, MN_FILE_SYNC_REPLY_LEN>;

// The key and one 32-bit word: the sync relay and the open-file
// service's sync request.
class rpc_mnMsgKeyAndWord : public rpc_mnView
{
 public:
  using rpc_mnView::rpc_mnView;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  FileKey key() const;
  int32_t word() const;
};

class rpc_mnMsgForceInodeFlags : public rpc_mnRecord<MnForceInodeFlagsMsg>
{
 public:
  using rpc_mnRecord::rpc_mnRecord;
  FileKey key() const { return record().key; }
};

using rpc_mnReplyGetMtime = rpc_mnRecord<MtimeAttrs>;
// The old reply: the modification time only.
using rpc_mnReplyGetMtimeOld = rpc_mnRecord<MtimeAttrs, MN_MTIME_OLD_LEN>;

#endif
