// Inodes and directory entries made from given attributes (request 11).
#ifndef QX_FS_CREATEMIX_H
#define QX_FS_CREATEMIX_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/Mailbox.h"

class StripeGroup;
struct FileUID;
struct kova_iattr;

// Request flags of PVXCreateInode.
enum : int
{
  CI_UPDATE = 0x2,       // the same file in use is brought up to date in place
  CI_MAKE = 0x40,        // a free inode is made the record's file
  CI_DIFFERENT = 0x200,  // an inode in use counts as another file: destroyed first
  CI_SNAP_COPY = 0x400,  // only takes part in the snapshot copy test
};

// The inode of the record's number made (CI_MAKE), brought up to date
// (CI_UPDATE) or removed, with the inode status given (0 deletes): 22
// for inodes 0 to 5 but the root and the extended-attribute file's, an
// allocation map's or an added reserved inode, a bad status and a
// fileset other than the inode's; 28 at or past the file system's
// maximum; 13 for the same file in use without CI_UPDATE; 17 for the
// policy or fileset metadata file; 11 for a log file that keeps coming
// back after 102 moves.  On failure a free inode stays free and an
// inode made but not finished is freed again.
[[nodiscard]] Errno PVXCreateInode(StripeGroup *sgP, int flags, int status, const kova_iattr *iattrP,
                                   const char *symlinkP, int skipFilesetTest);
// In place of asking another node's manager to move a log file away from
// the inode being made (tests); null: the manager is asked.
extern Errno (*createMoveMetaInodeHookP)(StripeGroup *sgP, int32_t inodeNum, int status);
// The name inserted into the directory for the record's inode, without
// allocating, charging or linking anything: 0 for a ".." that names the
// root already, 17 for a name that exists and for a name other than ".."
// into a directory without entries, 20 for a parent that is no
// directory, 22 for a directory of no inode or of another fileset.
[[nodiscard]] Errno PVXCreateDirEntry(StripeGroup *sgP, const FileUID &dir, const char *name,
                                      const kova_iattr *iattrP);

// Request 11: the entry when the record names one, else the inode (a
// user file); 22 for an attribute record that does not decode, 86 for a
// name or link target that does not end in its bounds.
void HandleMBCreateMix(MailboxHeader *mbP);

#endif
