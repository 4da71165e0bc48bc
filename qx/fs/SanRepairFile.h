// The repair of one file that SAN clients may have left hyper-allocated
// or with more full blocks than its size needs (the per-file step of the
// SAN repair command): on the file's metanode, or sent there as metanode
// message type 17.
#ifndef QX_FS_SANREPAIRFILE_H
#define QX_FS_SANREPAIRFILE_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/MNodeBlockMsgs.h"

class StripeGroup;

// Repair kinds.
const int16_t SAN_REPAIR_HYPER = 1;         // a hyper-allocated file
const int16_t SAN_REPAIR_INCONSISTENT = 2;  // more full blocks than its size needs
const int16_t SAN_REPAIR_UNLOCK = 4;        // end the SAN holds only

// The answer's status codes.
enum : int16_t
{
  SAN_REPAIR_OK = 0,
  SAN_REPAIR_NOT_MOUNTED = 1,
  SAN_REPAIR_OPEN_FAILED = 2,
  SAN_REPAIR_LOCK_FAILED = 3,
  SAN_REPAIR_RELOCK_FAILED = 4,
  SAN_REPAIR_GONE = 5,
  SAN_REPAIR_NOT_USER_FILE = 6,
  SAN_REPAIR_FREE_FAILED = 7,
  SAN_REPAIR_UNLOCKED = 99,
};

// The answer (also the 32-byte reply of type 17, in the sender's order).
struct repairSanFileAns
{
  int64_t fileSize;
  int64_t allocSize;
  int64_t nFullBlocks;
  int16_t status;
  uint8_t reserved[6];
};
static_assert(sizeof(repairSanFileAns) == 32);
static_assert(offsetof(repairSanFileAns, allocSize) == 8);
static_assert(offsetof(repairSanFileAns, nFullBlocks) == 16);
static_assert(offsetof(repairSanFileAns, status) == 24);

// The request of type 17: the first 30 bytes travel.
struct MnSanRepairInfo
{
  FileKey key;
  uint32_t genNum;
  int16_t repairMode;
  int16_t pad;  // not sent
};
static_assert(sizeof(MnSanRepairInfo) == 32);
static_assert(offsetof(MnSanRepairInfo, genNum) == 24);
static_assert(offsetof(MnSanRepairInfo, repairMode) == 28);
const uint32_t MN_SAN_REPAIR_LEN = 30;

void cnvMnSanRepairInfo(MnSanRepairInfo *p);
void cnvRepairSanFileAns(repairSanFileAns *p);

// The file (inode, generation, snapshot 0) repaired as `kind` asks, here
// when this node is or becomes its metanode, else at its metanode; the
// answer's status says what happened.  208 when the file system is not
// mounted here; 2 for a file gone or of another generation, 9 for one
// that is neither a user nor a reserved file.  A metanode that moved is
// followed for as long as it moves.
[[nodiscard]] Errno repairSanFile(StripeGroup *sgP, const FileUID &fileId, int16_t kind, repairSanFileAns *ansP);

#endif
