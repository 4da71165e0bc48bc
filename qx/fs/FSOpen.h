// Opening a file system on this node for a purpose and closing it again:
// `PVXOpenFS` builds exactly the file-level pieces the purpose needs (the
// mounted file system object, the recovery log, the inode file, the
// allocation manager on the manager node, the allocation set, the inode
// allocation map, the fileset metadata, the ACL data file, the quota
// client) and leaves whatever an earlier open built in place; the two
// halves of the close, which the stripe group's last use runs, release and
// dismantle them.
#ifndef QX_FS_FSOPEN_H
#define QX_FS_FSOPEN_H

#include <stdint.h>

#include "qx/cfgmgr/sgmgr/OpenFSForWhat.h"
#include "qx/classes/basic/Errno.h"

class FileSystem;
class StripeGroup;

// The name of a purpose (OpenFSForWhat); "OpenFSForUNKNOWN" for any other
// value.
const char *OpenFSForWhatName(int what);

// Whether the purpose is a kernel mount's (1 to 3), and whether an open
// for it wants the recovery log (noLog clear and purpose 0, 1, 2, 4, 7 or
// 8).
bool isMountPurpose(int what);
bool openWantsLog(int what, unsigned noLog);

// The join an open asks for: `StripeGroup::SGMount`; tests replace it
// (resetFSOpenJoin puts the real one back).
struct allocStatCounters;
struct FSOpenJoin
{
  Errno (*SGMount)(StripeGroup *sgP, int what, int wantsLog, int *statsDeliveredP, allocStatCounters *statsP,
                   int msgDest);
};
extern FSOpenJoin fsOpenJoin;
void resetFSOpenJoin();

// What a read-write mount asks of the placement policy layer above this
// library: the rules of the policy file the descriptor names installed
// (set by qx/pc/PolicyFile.C; null: no policy is installed at a mount).
extern Errno (*fsOpenInstallPolicyP)(StripeGroup *sgP);

// The file system's ACL data file made (once) and opened, for an open of
// a mount or management purpose.  Tests of the open over disks without a
// file cache put their own in place.
extern Errno (*fsOpenAclFileP)(StripeGroup *sgP, FileSystem *fsP);

// The caller holds a use of the stripe group.  noLog suppresses the
// recovery log; messages go to the command connection msgDest (-1: none).
// 0, or the error of the first step that failed (what was built before it
// stays attached and is reused by the next open).  A restricted mount
// reads the fileset metadata file the descriptor names (19 when none is
// named); a debug open goes on without it.  A snapshot whose inode file
// was lost (every replica on disks deleted as lost) fails a read-only or
// read-write mount and a restore with 226, whichever open met it first;
// any other purpose goes on with that snapshot alone closed.
[[nodiscard]] Errno PVXOpenFS(StripeGroup *sgP, OpenFSForWhat what, unsigned noLog, int msgDest);

// The recovery log of a file system an offline check opened without it,
// opened now: the check opens it before its first repair, so that a check
// that repairs nothing writes nothing.  0 also when the log is open or the
// manager data names no log group (as the open leaves it then).
[[nodiscard]] Errno PVXOpenLogForFsck(StripeGroup *sgP);

// The migration of a reserved file's blocks under way on this node, which
// a new manager's takeover query asks for: the first found among the inode
// file, each snapshot's inode file, each pool's allocation map file and
// the inode allocation file; an invalid range (inode ~0) when none is or
// the file system is not mounted here.
void getLLMigrateRange(StripeGroup *sgP, struct LLMigrateRange *mrP);
// After a takeover, on the new manager: every such file re-read here and
// on every mounting node, and a range lock left by the previous manager
// released everywhere; the file of `range` (the migration a node reported
// as under way) sends the current addresses of its blocks along.  The
// first error; 22 for a range that does not lie in one indirect block.
[[nodiscard]] Errno updateReservedFilesMetadata(StripeGroup *sgP, const struct LLMigrateRange &range);

// First half of the close, with a use held and the stripe group table's
// mutex released: syncs, removes the open files the file system did not
// open itself, writes the allocation set, the inode allocation map and
// the log.  0, 16 (an open file could not be removed), 666 (panicked) or
// the error of the last step that failed (which panicked the file
// system).
[[nodiscard]] Errno PVXCloseFSPrepare(StripeGroup *sgP);
// Second half, with the table's mutex held: 16 while something is still
// in use; else dismantles, and with the use count at 0 destroys the
// mounted file system object: 0.  The recovery log stays for PVXCloseLog.
[[nodiscard]] Errno PVXCloseFSFinish(StripeGroup *sgP);
// The recovery log's release once the second half left no file system
// object, with the open/close lock held exclusively and the table's mutex
// released (the mark writes to disk and may panic).  After a clean close
// (closeErr 0, not panicked) the log is marked available on disk: the
// manager, told of the clean unmount, gives the group out again without a
// replay, and its next open for append must not find it still in use.
// Then the object is destroyed.  0 or the mark's error.
[[nodiscard]] Errno PVXCloseLog(StripeGroup *sgP, Errno closeErr);
// Both halves for the file system check, repeated while the second
// answers 16; a non-zero answer of the first ends it with that answer.
[[nodiscard]] Errno PVXCloseFSForFsck(StripeGroup *sgP);

class OpenFile;
// The close's removal of one cached file with its open instances (closed
// with closeFlags and quick, then deleted; errors of the closes in
// *resultP), the caller holding a cache hold.  Null, the default, removes
// it from the cache; tests of files that are in no cache table put their
// own removal here.
extern Errno (*closeFileRemoverP)(StripeGroup *sgP, OpenFile *ofP, int closeFlags, uint32_t quick,
                                  Errno *resultP);
// The removal of the cache (closeFileRemoverP null): the file's open
// instances closed and deleted, the open the metanode keeps for SAN
// clients ended with the file's SAN state (16, the instance kept, while a
// metanode command pins the state), then the file removed for good.
[[nodiscard]] Errno removeWithInstances(StripeGroup *sgP, OpenFile *ofP, int closeFlags, uint32_t quick,
                                        Errno *resultP);

#endif
