// What the module's attribute change of a node (slot 19) is asked to
// change: its kinds of change and their flags, as the layer's FUSE
// requests pass them.
#ifndef QX_KERNEXT_RECORDS_KXSETATTRKINDS_H
#define QX_KERNEXT_RECORDS_KXSETATTRKINDS_H

// Kinds of change (slot 19's third argument), the time kinds also the
// command bits of kPVXSettime.
enum : int
{
  SETATTR_MODE = 1,       // v1: the new mode (its low 12 bits); v2 below
  SETATTR_OWNER = 2,      // v1: flags (below), v2: uid, v3: gid
  SETATTR_TIMES = 4,      // v1, v2: access and modification time (null: kept)
  SETATTR_STIME = 8,      // v1, v2, v3: access, modification and change time
  SETATTR_TIMES_NOW = 16, // all three times now
  SETATTR_SIZE = 32,      // v1: points to the new 64-bit size
};
// Flags of an owner change: the owner, the group left as it is.
const int SETATTR_KEEP_UID = 0x4;
const int SETATTR_KEEP_GID = 0x20;
// v2 of a mode change that is the drop of set-user-id and set-group-id
// a write or a size change of a caller without the right to keep them
// brings: v1 names the bits to clear (others in it are refused with 22).
// The writer's right to write was checked with the write itself, so no
// owner is needed; a regular file loses the bits it has of those named,
// set-group-id only while the group may execute the file (without that
// bit it marks mandatory locking, not a privilege).  Nothing changes,
// the change time neither, when the file has none of them.
const long SETATTR_DROP_SETIDS = 0x1;

#endif
