// The course the daemon's DMAPI calls on one file's handle share: the
// token's right, the stripe group found by the handle's file system id and
// in use, the file locked through an operation context, its inode made
// valid with the handle's generation, and the refusal of anything that is
// not a user file of the active file system.  What a call holds is given
// back, in order, when its `dmFileOp` goes.
#ifndef QX_DMAPI_DMFILEOP_H
#define QX_DMAPI_DMFILEOP_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/dmapi/dmAccessRights.h"
#include "qx/dmapi/shared/dmRecords.h"
#include "qx/fs/FSOperation.h"

class OpenFile;
class StripeGroup;

// The answers of these calls that Errno.h has no name for.
const Errno E_DM_2BIG = 7;    // a value or list longer than allowed or than the room
const Errno E_DM_ACCES = 13;  // the token does not carry the right

// The kinds of access an operation makes (OperationLockMode).
const int dmFileRead = 1;
const int dmFileWrite = 2;

// The reserved files a call refuses.
enum dmReservedSet
{
  dmReservedAttrCalls,  // the metadata files and the quota files
};
// Whether inode `ino` of the active file system is one of the set.
bool dmIsReservedFile(StripeGroup *sgP, int32_t ino, dmReservedSet set = dmReservedAttrCalls);

class dmFileOp
{
 public:
  dmFileOp() = default;
  ~dmFileOp();
  dmFileOp(const dmFileOp &) = delete;
  dmFileOp &operator=(const dmFileOp &) = delete;

  // The handle's file locked in `mode` for an access of `kind`, its inode
  // valid: EBADF for a handle that names no file, a file system not known
  // or not open here, a lock or inode read that fails, a stale
  // generation, a file that is not a user file or is reserved; 254 while
  // the file is in data-shipping mode (the change belongs to its
  // metanode: dmDataShip.h).  With LK_NOWAIT or LK_NOWAIT_HERE in `flags`
  // a lock that cannot be had gives 11.  For a call another node sent
  // (`forMetanode`) a file system not open here is 235 and a failed lock
  // gives its own error, so that the sender looks for the metanode again.
  [[nodiscard]] Errno lock(const dmHandleRec &h, int kind, int mode, dmReservedSet reserved, int flags = 0);
  // What a failed lock still holds given back, for another try.
  void reset();
  // After a change of what stat shows: the file lock given up, then the
  // attributes the module's OS node keeps dropped, so that the next stat
  // here reads the changed inode.
  void unlockAndDropKernelAttrs();

  StripeGroup *sgP = nullptr;
  OpenFile *ofP = nullptr;
  FSOperation op;
  bool forMetanode = false;
};

// The answer of a node that cannot serve a call sent to the file's
// metanode: the file system is not open there.
const Errno E_DM_NOT_SERVED_HERE = 235;

// The right check of a call under `token`: none with DM_NO_TOKEN;
// otherwise CheckTokenAccessRight (dmRightCalls.h).
[[nodiscard]] Errno dmCheckTokenRight(uint64_t sid, const dmToken &token, const dmHandleRec &h, uint32_t right);

#endif
