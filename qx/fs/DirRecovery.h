// The directory and file-inode log records: their types, layouts and
// flags, the fields of one record, and what the replay does with each.
// Daemon only.
//
// Field letters (the recovery log's, which encodes them): r an exported
// replicated disk address, 2/4/8 integers, g a 32-bit word copied as it
// lies on disk, i the inode header image (104 or 128 bytes), v a length
// and that many bytes.
//
//   17 "dir entry insert inum32"  r24r222ggv  block, sectors, dir inode,
//        inode address, start, rest, level, inode word, generation, name
//   46 "dir entry insert inum64"  r28r222gggv  the same with two inode words
//   18 "dir entry delete"         r24r22      block, sectors, dir inode,
//        inode address, start of the merged free area, its length
//   19/21/22/24 "file/dir/symlink/mknod create"  r2iv  inode address,
//        sectors, inode header, variable part
//   20 "file nlink change"        r282        inode address, sectors,
//        objectVersion, nlink
//   42 "snap file nlink change"   r28244444   ... nlink, mtime, ctime,
//        fileModifiedSnapId
//   27 "file destroy"             r28g        ... objectVersion, generation
//   47 "dir init"                 r24g4r      block, sectors, parent inode,
//        parent generation, new directory's inode, its inode address
//
// How the recovery log drives it (the log owns the record header, the
// passes and the buffers; this file owns the fields and the changes;
// DirLogReplay.* binds the two):
//   1. the replay routine of the type reads the record's fields through
//      the log into a DirLogRecord (any pass);
//   2. dirReplayEntry / dirReplayInit / dirReplayFileInode with the pass,
//      the record's LSN and DirReplayServices bound to its LogRecovery;
//   3. before the log writes a directory block it read for these records,
//      its flush hook calls dirBlockFlushHook (reason 0).
#ifndef QX_FS_DIRRECOVERY_H
#define QX_FS_DIRRECOVERY_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/DirLayout.h"

enum DirLogRecType
{
  DirEntryInsertLogRecInum32 = 17,
  DirEntryDeleteLogRec = 18,
  FileCreateLogRec = 19,
  FileNlinkLogRec = 20,
  DirCreateLogRec = 21,
  SymlinkCreateLogRec = 22,
  MknodCreateLogRec = 24,
  FileDestroyLogRec = 27,
  SnapFileNlinkLogRec = 42,
  DirEntryInsertLogRecInum64 = 46,
  DirInitLogRec = 47,
};

// Replay routine kinds of the table.
enum DirReplayRoutine
{
  DirRoutineEntry = 0,
  DirRoutineFileInode = 1,
  DirRoutineDirInit = 2,
};

struct DirLogFormat
{
  int type;
  const char *name;
  const char *layout;
  DirReplayRoutine routine;
  int flags;
};
const int DirLogFormatCount = 11;
extern const DirLogFormat DirLogFormats[DirLogFormatCount];
// The table entry of a type, or null.
const DirLogFormat *dirLogFormat(int type);

// One record's fields as the log's reader hands them over.  The header and
// variable part point into the reader's bytes.
struct DirLogRecord
{
  int type = 0;
  RepDiskAddr addr;          // the block or the inode the record changes
  int sectors = 0;
  uint64_t dirInode = 0;     // entries: the directory; dir init: the parent
  RepDiskAddr inodeAddr;     // entries: the directory's inode; dir init: the new one's
  int start = 0;             // entries: DirEntryRef
  int rest = 0;              // insert: rest bytes; delete: the area's length
  int level = 0;
  uint32_t inodeWord[2] = {};  // as on disk (insert: dinodeNum word(s))
  uint32_t genWord = 0;        // as on disk
  char name[256] = {};         // insert: up to its first NUL, at most 255
  int nameLen = 0;
  uint32_t newInode = 0;       // dir init
  uint64_t objectVersion = 0;  // 20, 42, 27
  int nlink = 0;
  uint32_t mtime[2] = {}, ctime[2] = {};
  uint32_t fileModifiedSnapId = 0;
  const char *headerP = nullptr;  // creates: the inode header image
  int headerLen = 0;
  const char *varP = nullptr;     // creates: the variable part
  int varLen = 0;

  // The name of an insert from its logged n bytes: up to the first NUL
  // (the writer pads an odd length with one), 1 to 255 bytes, else 22.
  [[nodiscard]] Errno setName(const char *p, int n);
};

// What the replay reads: a directory block holding entries (validated as
// one, falling back to another replica), a block about to be formatted
// (read as it is), an inode (validated as one).
enum DirReadKind
{
  DirReadBlock = 0,
  DirReadNewBlock = 1,
  DirReadInode = 2,
};

// What the replay needs of the recovery log, bound to one LogRecovery.
struct DirReplayServices
{
  void *ctx;
  // LogRecovery::getDoneLsn.
  uint64_t (*getDoneLsn)(void *ctx, const RepDiskAddr &addr);
  // LogRecovery::getData: directory blocks with dirBlockFlushHook and the
  // auxiliary inode, inodes with the default hook.
  Errno (*getData)(void *ctx, const RepDiskAddr &addr, int sectors, DirReadKind kind, uint32_t auxInode,
                   const RepDiskAddr *auxInodeAddr, char **dataPP, int *lenP);
  void (*makeBufDirty)(void *ctx, char *dataP);
  // InodeRecoveryList::addInode (number, 0, address, no flags).
  Errno (*addInode)(void *ctx, uint32_t inodeNum, const RepDiskAddr &inodeAddr);
};

// The file system facts the replay uses.
struct DirReplayFs
{
  const DirLayout *dlP;
  int fmtVersion;
  int subblockSize;
  int inodeSize;
  int daSize;          // 6 or 12
  int nDiskAddrSlots;  // address slots of an inode
  int otherOrder;      // the log was written in the other byte order
  // The error log, or null (unit tests): used for damaged block headers.
  const char *sgNameP;
};

// The inode-version conflict of a record (225).
const Errno E_DIR_REPLAY_VERSION = 225;

[[nodiscard]] Errno dirReplayEntry(const DirReplayFs &fs, const DirReplayServices &svc, const DirLogRecord &rec,
                                   uint64_t lsn, int pass);
[[nodiscard]] Errno dirReplayInit(const DirReplayFs &fs, const DirReplayServices &svc, const DirLogRecord &rec,
                                  uint64_t lsn, int pass);
[[nodiscard]] Errno dirReplayFileInode(const DirReplayFs &fs, const DirReplayServices &svc, const DirLogRecord &rec,
                                       uint64_t lsn, int pass);
// The size of a new directory's first block.
int dirFirstBlockSize(const DirLayout *dlP, int subblockSize);
// Reason 0: rebuild the block's lists and table (the replay left them
// stale) and check it.  A block with an area the rebuild cannot take (no
// logged change explains it) is reported, with the directory's inode and
// the block's address, and marked damaged (DirDamagedMark), and the result
// is 0: it is written so and refused by every later read, and the replay
// goes on.  A damaged header gives E_VALIDATE.  Other reasons return the
// status (the log's replicated-block hook handles them).
[[nodiscard]] Errno dirBlockFlushHook(const DirReplayFs &fs, int reason, char *dataP, int len, Errno status,
                                      uint32_t dirInode, const RepDiskAddr &blockAddr);

#endif
