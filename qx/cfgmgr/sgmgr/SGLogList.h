// The file system manager's log list: one record per log group and per
// log file that belongs to no group, mirroring the log data of the
// descriptor with who uses each and in which state it is.
#ifndef QX_CFGMGR_SGMGR_SGLOGLIST_H
#define QX_CFGMGR_SGMGR_SGLOGLIST_H

#include <stdint.h>

#include "qx/classes/basic/NodeIncarnation.h"
#include "qx/disk/fsDiskAddr.h"

class Bitmap;
class StripeGroup;
class StripeGroupDesc;

// No log group or log file is available.
const Errno E_NO_LOG = E_NO_LOG_AVAIL;

// States of a log list record.
enum SGLogState : int32_t
{
  logStateUnknown = 0,
  logAvailable = 1,
  logRecovering = 2,
  logInUse = 3,
  logRecoveryFailed = 4,
};
// The dump's word for a state; "invalid" for any other value.
const char *SGLogStateText(int state);

struct SGLogInfo
{
  int32_t logGroupNum = -1;  // -1: a file of no group; -2 while a group forms
  int32_t index = -1;        // the descriptor item of a file of no group, else -1
  int32_t nReplicas = 0;
  int32_t status = logStateUnknown;
  NodeIncarnation logUser;
  SGLogInfo *next = nullptr;
};

// The smaller of the default metadata replicas and the unsuspended
// metadata failure groups.
int desiredNLogReplicas(const StripeGroupDesc *descP);
// The address of a group: the address of every item of the group in
// descriptor order.  22 for a group with no item or an address that is
// not valid (the items come from disk).
[[nodiscard]] Errno constructLogGroupDA(const StripeGroupDesc *descP, int groupNum, RepDiskAddr *daP);

// The candidate disks for log files, one bit per descriptor disk (mapPP
// reused and resized): in use or a replacement, holding metadata, and not
// unavailable unless allowUnavailable.  0 or 12.
[[nodiscard]] Errno addLogInit(StripeGroup *sgP, int allowUnavailable, Bitmap **mapPP);

#endif
