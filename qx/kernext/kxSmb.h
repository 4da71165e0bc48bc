// Share modes and oplock state for a file server on this node (slots 49
// and 50 of `kova_ops`).
#ifndef QX_KERNEXT_KXSMB_H
#define QX_KERNEXT_KXSMB_H

#include <stdint.h>

struct BRIXVInfo;
class kovaNode_t;
struct kovaVfsData_t;
class SMBOpLkLkObj;

// Commands of SMBOpenLockControl.
enum SmbCommand
{
  smbCmdAcquire = 1,         // take the share bits, deny-modify dropped (posix semantics)
  smbCmdRelease = 2,         // give them back, deny-modify dropped (posix semantics)
  smbCmdAcquireKeep = 3,     // take, deny-modify kept
  smbCmdReleaseKeep = 4,     // give back, deny-modify kept
  smbCmdAcquireNoWait = 5,   // take without waiting for the daemon (NFS opens)
};

// "Acquire", "Release", "Unknown": the command's name in traces.
const char *smbCommand_id2name(int cmd);
int smbOps_id2name(int op);

// The mark beside the share bits with which the layer takes or gives back
// the share of a reservation (slot 52): the denies so taken count as the
// flagged ones, which keep no file from being removed.
const int smbShareOfReservation = 0x8000;

// The share bits (0x20 read, 0x10 write M, 0x08 write A, 0x04 deny read,
// 0x02 deny write M, 0x01 deny write A) taken or given back for the open
// of vinfoP, with smbShareOfReservation for a reservation's: a host error
// number, EACCES for a conflict, ESTALE for an open made before a
// remount, EINVAL for a command 0 or above 5 or other bits.  `traced` is
// not used.
int SMBOpenLockControl(int cmd, int shareBits, int traced, BRIXVInfo *vinfoP, kovaVfsData_t *vfsP);
// The file's oplock state: 0 none (also without an object), 1 shared,
// 2 exclusive.
int SMBGetOplockState(const SMBOpLkLkObj *oP);
// The open's SMB access (-1 kept, 0 none, 1 read, 2 write) and an oplock
// of at most `wanted` (-1 kept, 0 none, 1 shared, 2 exclusive), oplocks
// of other opens in the way broken and the token raised; breakArgP is
// what the file server is handed back with a break.  *grantedP is the
// oplock granted (0 when none, also on failure).  A host error number.
int kovaSetSMBOplock(kovaVfsData_t *vfsP, kovaNode_t *nodeP, BRIXVInfo *vinfoP, int access, int wanted,
                     void *breakArgP, int *grantedP, uint32_t flags);

// Slot 52: a file server's share reservation on the open of vinfoP
// (`datum` is the layer's datum of the open).  Flags: bit 0 the caller
// holds the open's record lock, bit 1 a release, bit 2 wait for the token.
// A reservation changes the open's share bits to exactly shareBits, in
// steps: bits held beyond them are given back first (and nothing taken in
// that call), then the missing ones taken; once the open's word carries
// the mark 0x80 nothing is given back.  A reservation's denies refuse
// conflicting opens on every node but keep no file from being removed.
// A host error number: EPERM on a
// file system without SMB semantics, EBADF without an open, ESTALE for a
// mount that is gone.
int kovaReserveShare(void *datum, BRIXVInfo *vinfoP, kovaVfsData_t *vfsP, int flags, int shareBits,
                     kovaNode_t *nodeP, const void *credP);

// Slot 53: a file server's delegation of the open of vinfoP (`datum` is
// the layer's datum of the open): kind 1 read or 2 write, taken as the
// open's shared or exclusive oplock with breakArgP as its break datum,
// or kind 0 with flags bit 1 to give it back.  Flags: bit 0 the caller
// holds the open's record lock, bit 1 a release, bit 2 wait (the layer's
// wait flag).  While granted the open keeps cookieP, and a break of the
// delegation by another open waits for its holder.  A host error number:
// EAGAIN when the kind asked for was not granted (a kind other than it
// is given back at once), EBADF without an open, ESTALE for a mount that
// is gone, EINVAL for a kind and flags that disagree, unknown flags or a
// grant without a cookie.
int kovaReserveDelegation(void *datum, BRIXVInfo *vinfoP, kovaVfsData_t *vfsP, int kind, int flags, void *breakArgP,
                          void *cookieP);

#endif
