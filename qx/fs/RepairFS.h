// The repair of a whole file system (PVXRepairFS): its recovery logs, its
// reserved metadata files phase by phase, then every user file through
// the inode walk (RepairInodeRange for a block of inodes, PVXRepairFile
// for one file, repaired here or on its metanode); the report of the run
// and the descriptor's file states lowered after a complete one.  The
// change-disk start and the restripe command run it.
#ifndef QX_FS_REPAIRFS_H
#define QX_FS_REPAIRFS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/fs/FSOpen.h"

class Buffer;
class LLOpenFile;
class BrokenAddrMsg;
class ErrorDetails;
class SGPoolIdList;
class StripeGroup;
struct FileUID;

// Repair flags of a whole-file-system run besides those of one block
// (RepairPlacement.h).
const int REPAIR_META_EXPOSED = 0x0004;      // the metadata phases add 0x0008 and 0x0010
const int REPAIR_REPORT_ATTENTION = 0x0040;  // only the wording of the report
const int REPAIR_ANY_GENERATION = 0x0400;    // a file of another generation is repaired too
const int REPAIR_FIND_FILE_ID = 0x0800;      // addresses walked, not repaired; log files too
const int REPAIR_SPLIT_LARGE_FILES = 0x2000; // a large file is handed back (11)

// The descriptor's file states: "all" files are candidates, or only
// "some", those whose inode flags say so.
const int32_t RepairStateSome = 1;
const int32_t RepairStateAll = 2;

// A file handed back to the walk for a split repair.
const Errno E_SPLIT_FILE = 11;
// The file no longer qualifies: not counted.
const Errno E_NOT_QUALIFIED = 2;

// Repairs the pools of `pools` (the single id -2: all) with the repair
// flags, handing `pools2` (the pools whose last disks go) to every file's
// repair; output to the command connection fd; the nodes take part in the
// scan of user files.  The run's most severe result, or what ended it
// early; callers judge it with IsSevereRepairError.
[[nodiscard]] Errno PVXRepairFS(StripeGroup *sgP, const SGPoolIdList *pools, const SGPoolIdList *pools2,
                                int repairFlags, int fd, const NodeAddr *nodes, int nNodes);

// Repairs the count inodes of the inode block that starts at *startInodeP
// in the inode file of snapshot snapId (0: the active file system), read
// into bufP, one result per inode counted in *detailsP.  A file handed
// back (11) leaves *startInodeP at it.  splitStartP/splitBlocksP: the
// walk's cells for large files (may be null).
[[nodiscard]] Errno RepairInodeRange(StripeGroup *sgP, const SGPoolIdList *pools, const SGPoolIdList *pools2,
                                     int32_t *startInodeP, int32_t snapId, int count, int64_t *splitStartP,
                                     int64_t *splitBlocksP, Buffer *bufP, int repairFlags, ErrorDetails *detailsP,
                                     BrokenAddrMsg *msgP);

// What every mounting node does before an inode traversal (finish its
// replicated writes, flush its new inodes, so that the inode file on disk
// holds every file): this node's share, a sync of the file system, and on
// the manager the other mounting nodes' (their logs wrapped).
[[nodiscard]] Errno waitForReplicatedWritesAndFlushNewInodes(StripeGroup *sgP);

// This node's log forced through its last record (under the log's mutex,
// which the force takes): what a repair changed is durable.
[[nodiscard]] Errno forceOwnLog(StripeGroup *sgP);
// Opens the file of fileId for repair and repairs it here (with 0x0800
// walks its addresses) or, when it is shared, on its metanode.  2 when the
// file no longer qualifies; 208 when the file system is not open here.
[[nodiscard]] Errno PVXRepairFile(StripeGroup *sgP, const SGPoolIdList *pools, const SGPoolIdList *pools2,
                                  const FileUID &fileId, int repairFlags, int64_t *splitStartP,
                                  int64_t *splitBlocksP, unsigned *inodeFlagsCurrentP, BrokenAddrMsg *msgP);

// The file system opened for the run (what: its purpose) and recovered,
// a failed recovery wait printed on fd: 0 or that error.
[[nodiscard]] Errno RepairOpenRecovered(StripeGroup *sgP, OpenFSForWhat what, int fd);
// With the test point holdRepairFS armed, a repair or file-id search that
// has registered waits here until the point is disarmed.
void holdWhileArmed();

// The inode file of descriptor slot `slot` (0: the active file system's,
// i: the snapshot at index i - 1) into *filePP (null when it cannot be
// opened, the open's error then in *openErrP when given), its snapshot id
// into *snapIdP; false for a slot that holds no snapshot.
bool RepairInodeFileOfSlot(StripeGroup *sgP, int slot, int32_t *snapIdP, LLOpenFile **filePP,
                           Errno *openErrP = nullptr);
// A run over the metadata that met an inode file it cannot open says
// why on fd: a snapshot whose inode file was lost is named, with the way
// on (its deletion), since the file system's own metadata may well be
// whole; any other missing inode file is vital metadata out of reach.
void SayInodeFileUnreachable(int fd, StripeGroup *sgP, int32_t snapId, Errno openErr);

// Whether two generations are the same file's: when the upper half of
// either is 0 only the lower halves count (generations of old files).
bool RepairSameGeneration(uint32_t a, uint32_t b);

// An answer in place of a whole run (-1: the real run).  The test
// command "repairfs <errno>" sets it in a daemon.
extern int repairFSAnswer;
// The flags of the last call (-1: none yet).
extern int repairFSLastFlags;
// A repair in place of both (null: none; the tests of the callers).
extern Errno (*repairFSRunP)(StripeGroup *sgP, int repairFlags);
// The flags a real run uses in place of its caller's, and the format
// version its own steps go by in place of the descriptor's (-1: none).
// Only the test commands "repairfsflags <n>" and "repairfsformat <n>" set
// them, so that a test sees outputs no command asks for.
extern int repairFSFlagsOverride;
extern int repairFSFormatOverride;

#endif
