// Where the fileset metadata meets the rest of the system: the file system
// manager's completion of fileset changes a failed node left half done, and
// the daemon side of the kernel module's request to find a fileset object
// (mailbox message 109).
#ifndef QX_FS_FILESETKERNELLOOKUP_H
#define QX_FS_FILESETKERNELLOOKUP_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/MailboxState.h"

class StripeGroup;

// The record of message 109, native byte order, answered in place.
struct MBFindFilesetParms
{
  MailboxHeader hdr;       // 0
  uint32_t sgP;            // 44: the stripe group, kernel form
  int32_t what;            // 48: a scan kind
  int32_t snapId;          // 52
  int32_t wantFileset;     // 56: nonzero for a fileset
  int32_t lockMode;        // 60: handed to the kernel (0: none)
  uint8_t value[8];        // 64: the lookup value (kind 7: the root inode, low word first)
  int32_t kernelThread;    // 72: receives the lock
  int32_t replyErr;        // 76
  uint32_t replyObjP;      // 80: the object, kernel form, or 0
};
static_assert(sizeof(MBFindFilesetParms) == 84);
static_assert(offsetof(MBFindFilesetParms, sgP) == 44);
static_assert(offsetof(MBFindFilesetParms, value) == 64);
static_assert(offsetof(MBFindFilesetParms, replyErr) == 76);
static_assert(offsetof(MBFindFilesetParms, replyObjP) == 80);

// `HandleMBFindFileset`.  52 while the daemon does not serve kernel
// requests; 22 for a kind other than 0, 1, 6 or 7, a lock mode that is
// none, or a stripe group the daemon does not know; 2 when the file system
// has no fileset metadata or nothing matches; else the scan's answer.  On
// success with a lock mode the daemon's hold of it goes to the kernel
// thread.
void HandleMBFindFileset(MailboxHeader *mbP);
// Makes the mailbox table's message 109 reach the handler above.
void registerFindFilesetHandler();

// `PVXCompleteFilesetOps`: settles the filesets left beingCreated,
// beingLinked or beingUnLinked; one console line for each left
// beingDeleted.  The first error ends the pass.
[[nodiscard]] Errno PVXCompleteFilesetOps(int unused, StripeGroup *sgP);
// Whether any fileset is left in one of those states (true also when the
// records cannot be read).
bool PVXFilesetOpsLeft(StripeGroup *sgP);

// `checkFilesetRootIno` and `checkFilesetRootDotdot` (20 when the inode is
// not the fileset's root).
[[nodiscard]] Errno checkFilesetRootIno(StripeGroup *sgP, int filesetId, int rootInode, int *isRootP);
[[nodiscard]] Errno checkFilesetRootDotdot(StripeGroup *sgP, int filesetId, int rootInode, int *parentP);

#endif
