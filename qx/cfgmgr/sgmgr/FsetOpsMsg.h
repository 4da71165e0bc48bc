// The fileset-operations message of the file system manager to every
// node that mounts the file system (`sgmMsgFsetOps`, service 2 type 32):
// quiesce or resume the file system's kernel operations, scan the open
// files of a set of filesets, and answer whether one is still in use.
// The body travels in the sender's byte order:
//    0 u64 file system id (DiskUID, never converted)
//    8 u32 flags          12 u32 entry count n
//   16 n x 16-byte entries: 0 s64 root inode, 8 u32 fileset id, 12 reserved
// The reply is one 32-bit Boolean.
#ifndef QX_CFGMGR_SGMGR_FSETOPSMSG_H
#define QX_CFGMGR_SGMGR_FSETOPSMSG_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"

struct RpcContext;

const int SgmMsgFsetOps = 32;

// Flag bits.
const uint32_t FsetOpQuiesce = 0x01;  // quiesce the file system's kernel operations
const uint32_t FsetOpResume = 0x02;   // resume them
const uint32_t FsetOpScan = 0x04;     // scan the open files of the filesets
const uint32_t FsetOpForce = 0x08;    // free the kernel's per-open records of the filesets' files
const uint32_t FsetOpRemove = 0x10;   // the filesets' files out of the open-file cache
const uint32_t FsetOpKnown = 0x1F;

// `fsetMsgRpc`.
struct FsetMsgRpc
{
  int64_t rootInode;
  uint32_t filesetId;
  uint32_t reserved;
};
static_assert(sizeof(FsetMsgRpc) == 16);
static_assert(offsetof(FsetMsgRpc, filesetId) == 8 && offsetof(FsetMsgRpc, reserved) == 12);

struct FsetOpsHeader
{
  DiskUID fsId;
  uint32_t flags;
  uint32_t count;
};
static_assert(sizeof(FsetOpsHeader) == 16);
static_assert(offsetof(FsetOpsHeader, flags) == 8 && offsetof(FsetOpsHeader, count) == 12);

// At most one entry per fileset.
const uint32_t FsetOpsMaxEntries = 1000;

// The body of len bytes decoded: the header and the entries copied into
// entriesP (room for FsetOpsMaxEntries), converted when swap is set.  22
// for a body shorter than its header or than its count says, a count
// above FsetOpsMaxEntries, or flags with both quiesce and resume or with
// unknown bits.
[[nodiscard]] Errno decodeFsetOps(const char *dataP, uint32_t len, bool swap, FsetOpsHeader *hdrP,
                                  FsetMsgRpc *entriesP);

// The service-2 handler of type 32, the file layer's (FilesetQuiesce.C):
// only the file system's manager may send it; the reply is the Boolean,
// 0 when this node does not know the file system.  Null in a program
// without the file layer, where the message answers "not supported".
extern Errno (*fsetOpsHandlerP)(RpcContext *rctxP, char *dataP);

#endif
