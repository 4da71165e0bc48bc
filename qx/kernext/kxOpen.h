// The module's open (slot 11) and close (slot 22) of a file, the internal
// close the other paths share, and the daemon's open and close requests
// (messages 1 and 2).  An open of a file already in the shared open-file
// cache whose inode lock the local token allows attaches a free open
// instance in the kernel; a close of an instance that needs nothing more
// from the daemon detaches it in the kernel.  Everything else is one
// request to the daemon.
#ifndef QX_KERNEXT_KXOPEN_H
#define QX_KERNEXT_KXOPEN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/MBRemapParms.h"
#include "qx/tasking/MBXVFSParms.h"

class KernelOperation;
class OpenInstance;
class kovaNode_t;
struct BRIXVInfo;
struct FileUID;
struct kovaVfsData_t;

// Message types of the requests.
const uint32_t MBOpenFile = 1;
const uint32_t MBCloseFile = 2;

// iflags of kovaOpen: a read-only open takes no SMB share reservation;
// the second bit is never passed (22).
enum : int
{
  KOPEN_IFLAG_NO_SHARE = 0x1,
  KOPEN_IFLAG_RESERVED = 0x2,
  // The module's own, never the layer's: the NFS server's cached open of
  // a reader or a writer (its oplock and share mode).
  KOPEN_IFLAG_NFS_READ = 0x4,
  KOPEN_IFLAG_NFS_WRITE = 0x8,
};
// The instance's flag bit: it updates the access time when it reads.
const uint8_t OI_UPDATES_ATIME = 0x40;
// The host's stale-handle number, returned as it is by a close of a
// record the daemon cut loose.
const int kHostStaleHandle = 116;

// Message 1: a new open instance of the file (its generation, as the
// daemon completed it, written back into *fileIdP); openMode 0 for an
// ordinary open.  The instance's access-time flag is set unless the mount
// is read-only, the file system does not update access times or the
// caller's context is above 3.
[[nodiscard]] Errno kPVXOpen(KernelOperation *kopP, FileUID *fileIdP, int flags, OpenInstance **oiPP,
                             const ext_cred_t *credP, kovaVfsData_t *vfsP, int unused, int openMode,
                             void *extraP);
// Message 2: the daemon closes the record's instance; the close flags get
// bit 0x2 exactly when the instance has written.
[[nodiscard]] Errno kPVXClose(KernelOperation *kopP, BRIXVInfo *vinfoP, int closeFlags);

// Takes over the instance oiP of the file id (the node nodeP) that the
// daemon handed to an open (message 1) or, created set, to a create
// (message 3) with the open flags: its record marked in use with the
// file's mount version, for an open of a regular file the SMB share and
// oplock taken, the node counted one open more; *vinfoPP the record.
// An instance without a sound record is given back to the daemon (214);
// any later failure closes the open again.
[[nodiscard]] Errno adoptDaemonInstance(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *nodeP,
                                        const FileUID &id, OpenInstance *oiP, int flags, int iflags, bool created,
                                        BRIXVInfo **vinfoPP);

// The instance a reply's word names, or null when it names none in the
// segment.
OpenInstance *replyInstance(uint32_t a);
// Closes an instance the daemon handed over that the module does not
// keep (message 2 through the instance alone, its answer not looked at).
void giveBackInstance(KernelOperation *kopP, OpenInstance *oiP, int flags);

// The record's mount slot and that slot's version now; 52 when the file's
// snapshot has no slot.
[[nodiscard]] Errno getMountVersion(KernelOperation *kopP, kovaVfsData_t *vfsP, const FileUID &fileId,
                                    BRIXVInfo *vinfoP);
// Whether the mount's slot of the record has a newer version than the
// open (or the record has no slot).
bool isStaleMountVersion(const kovaVfsData_t *vfsP, const BRIXVInfo *vinfoP);

// Slot 11.  *vinfoPP the new per-open record (null for the snapshot link
// directory, and on failure); a host errno.
int kovaOpen(kovaVfsData_t *vfsP, kovaNode_t *nodeP, int flags, int iflags, int createMode, BRIXVInfo **vinfoPP,
             const ext_cred_t *credP);
// Slot 22.  dmEvents 0 suppresses the DMAPI events of this close; a host
// errno (116 for a record the daemon disconnected).
int kovaClose(kovaVfsData_t *vfsP, kovaNode_t *nodeP, int flags, BRIXVInfo *vinfoP, unsigned dmEvents);
// The close of an in-use, connected record the caller owns, within the
// caller's operation; an internal Errno.
[[nodiscard]] Errno closeFile(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *nodeP, int flags,
                              BRIXVInfo *vinfoP);
// An open of the node that the caller ends within its own call
// (closeForCall: DMAPI events off, open flags 0); the record is the
// caller's alone.  With open flags 0 it is attached in the kernel when the
// open-file cache allows it, else made through the daemon.
[[nodiscard]] Errno openForCall(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *nodeP, int flags,
                                const ext_cred_t *credP, BRIXVInfo **vinfoPP);
// The open instance of an NFS server's cached open of the node, made in
// the kernel when the open-file cache allows it, else through the daemon
// (open mode openMode): *pairedPP the instance's own record, in use, the
// node counted one open more.  The caller moves the instance to its NFS
// record.
[[nodiscard]] Errno openInstanceForNFS(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *nodeP, int flags,
                                       const ext_cred_t *credP, int openMode, BRIXVInfo **pairedPP);
[[nodiscard]] Errno closeForCall(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *nodeP, BRIXVInfo *vinfoP);
// The open of a node's mappings (message 1 with the node as the extra
// data: the daemon marks the instance as a mapping's and points the open
// file's mapping word at the node), open flags 0: its record in use with
// the mount version; an instance without a sound record is given back.
[[nodiscard]] Errno openForMapping(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *nodeP,
                                   const ext_cred_t *credP, BRIXVInfo **vinfoPP);
// The open file of a record's instance, or null when it names none.
OpenFile *fileOfRecord(const BRIXVInfo *vinfoP);
// Marks a data event of an NFS open as one that may time out (ORs 2 into
// *eventFlagsP) when the node's NFS event time-out is on; never while
// DMAPI is off.
void dmGenTimeoutFlag(int flags, int *eventFlagsP, const BRIXVInfo *vinfoP);

// What the opens and closes did (statistics; tests read them).
struct KOpenStats
{
  uint32_t kernelOpens;   // attached in the kernel
  uint32_t daemonOpens;   // message 1 sent
  uint32_t kernelCloses;  // detached in the kernel
  uint32_t daemonCloses;  // message 2 sent
  int32_t lastOpenFlags;  // of the last message 1
  int32_t lastCloseFlags; // of the last message 2
};
extern KOpenStats kOpenStats;

#endif
