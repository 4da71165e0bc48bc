// A file's extended attributes in the daemon: the extended-attribute file
// (block n holds inode n's attributes, XAttrBlock.h), reached through the
// caller's file system operation; every change of a block one log record
// of type 29, made between the block's logged-update begin and end with
// its log space reserved first, and replayed by RecoverAttrBlock.  The
// owning file's hasXAttr bit is set (and the file flushed) before its
// first value is written, and cleared once its block is gone.
//
// Locks: the attribute file's inode lock (ro, then rf or wf) and its
// block in ww to read, xw to change; blocks whose new address is not yet
// committed are written first under the attribute file's flush flag,
// which the set operations give back at the end.  The owning file's
// inode lock is the caller's.
#ifndef QX_FS_XATTR_XATTR_H
#define QX_FS_XATTR_XATTR_H

#include <stdint.h>

#include <string>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/xattr/XAttrBlock.h"
#include "qx/log/LogFile.h"

class BufferDesc;
class FSOperation;
class LogRecovery;
class OpenFile;
class StripeGroup;

const LogRecordType XAttrUpdateLogRec = 29;
extern const char XAttrUpdateLogFmt[];

// Summary flags of the set operations.
enum : int
{
  XAttrSumDmOpaque = 0x01,
  XAttrSumDmWrite = 0x02,
  XAttrSumDmRead = 0x04,
  XAttrSumDmTruncate = 0x08,
  XAttrSumCtime = 0x10,
  XAttrSumDmEventList = 0x20,
  XAttrRemoveAllFirst = 0x100,  // PVXSetXAttr only
};

// One attribute of a get or set: a name of nameLen bytes (not
// terminated) and a value buffer of valueLen bytes (a set with a negative
// length removes; a get gets the length back).
struct XAttrArg
{
  const char *nameP;
  int nameLen;
  char *valueP;
  int valueLen;
};

// Registers record type 29 with its replay and installs the two calls
// below in the file layer's hooks (installXAttrHooks).
[[nodiscard]] Errno InitXAttr();
void installXAttrHooks();
[[nodiscard]] Errno RecoverAttrBlock(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, LogRecordType type,
                                     int64_t lsn, int pass, int *eofP);

// The attribute file of the snapshot (0: the active file system) locked
// in opP for an access of block blockNum: 109 when there is none; 238
// when the block lies past the file's end and the access is not a Set.
[[nodiscard]] Errno accessXAttrFile(StripeGroup *sgP, int32_t snapId, FSOperation *opP, int64_t blockNum, int attrOp);
// Block blockNum of the operation's attribute file in the active slot,
// valid: 238 when it has no disk address (a Set makes it); 214 for a bad
// magic, 236 for another version.  A change takes the file's flush flag
// (*gotFlushFlagP 1 afterwards) and writes a block whose address is not
// committed first.
[[nodiscard]] Errno getXAttrBlock(StripeGroup *sgP, FSOperation *opP, int *gotFlushFlagP, int64_t blockNum,
                                  int attrOp);
// One change of the block in bdP, held xw, logged: *lsnP the record's,
// *emptiedP 1 when a removal left no entry, *countP (when given) appId's
// entries afterwards.
[[nodiscard]] Errno xattrSetOne(StripeGroup *sgP, BufferDesc *bdP, int appId, const char *nameP, int nameLen,
                                const char *valueP, int valueLen, int64_t *lsnP, int *emptiedP, int *countP);
// The block of ofP's inode emptied (or, deallocDirectly, taken as it is),
// written and its disk block freed; hasXAttr cleared.
[[nodiscard]] Errno clearXAttrBlock(StripeGroup *sgP, OpenFile *ofP, FSOperation *opP, int *gotFlushFlagP,
                                    int deallocDirectly, int64_t *lsnP);

// The kernel's set request: count attributes, each of its own application
// id; the DMAPI opaque flags applied first; summary flag 0x100 removes
// every attribute first.  314 for a file of a snapshot.  An emptied block
// is freed and the log forced only with forceLog.
[[nodiscard]] Errno PVXSetXAttr(StripeGroup *sgP, OpenFile *ofP, int summaryFlags, int count, const uint8_t *appIdsP,
                                const XAttrArg *attrsP, int dmOpaqueFlags, int forceLog);
// A destroyed file's attributes removed (the log not forced).
[[nodiscard]] Errno PVXClearXAttrs(StripeGroup *sgP, OpenFile *ofP);
// The entries of file ofP's attribute block as stored (a snapshot's file
// read through the snapshot's copy of the attribute file), empty when it
// has none; 214 for a block whose entries pass its used bytes.
[[nodiscard]] Errno xattrEntriesOf(OpenFile *ofP, std::string *entriesP);
// One attribute of inode `inodeNum` of the active file system read
// straight from the attribute file, without the file's own open file or
// lock (the data-management scans, which read inodes as on disk): *lenP
// in, the room at valueP; out, the value's length, -1 when the file has
// no such attribute (also when the file system has no attribute file).
[[nodiscard]] Errno xattrGetByInode(StripeGroup *sgP, int32_t inodeNum, int appId, const char *nameP, int nameLen,
                                    char *valueP, int *lenP);
// The attribute file made on the manager (or a panicked file system)
// when there is none, its inode number in *inodeP for the caller to record
// in the descriptor; an existing file's number.  231 on another node.
[[nodiscard]] Errno PVXCreateXAttrFile(StripeGroup *sgP, int32_t *inodeP);
// The byte-range tokens of the attribute blocks of 64 cleaned files
// (numbers ascending) given back, one range per run of consecutive
// numbers; an error ends the call quietly.
void relinquishAttrByteRange(StripeGroup *sgP, const int32_t *inodesP);

#endif
