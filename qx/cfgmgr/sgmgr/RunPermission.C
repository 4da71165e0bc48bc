// Admission of administration programs (RunPermission.h).
#include "qx/cfgmgr/sgmgr/RunPermission.h"

#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/logAssert.h"

namespace {

const int MsgSet = 1;
const int WaitPermission = 1 * 1024 + 50;  // "waiting for permission to run"

const char *const runRequesterNames[RRMax] = {
  "mount", "qxchfs", "qxchdisk", "qxadddisk", "qxdeldisk", "qxrpldisk", "qxrestripefs", "qxdelfs", "qxfsck", "qxcrfs", "unmount", "qxfsck -o", "qxdf", "qxcheckquota", "qxcheckquota online", "qxquotaon", "qxquotaoff", "qxdefragfs", "qxcrsnapshot/qxdelsnapshot", "qxrestorefs", "qxlssnapshot", "qxdefquotaon/off", "qxdefedquota", "qxsanrepairfs", "qxfileid", "qxfsctl", "qxchpolicy/qxlspolicy", "qxls/cr/del/link/unlink/chfileset", "qxperf"};

bool restrictedMount(StripeGroup *sgP)
{
  SGMgrData *mgrP = SGMgrData::of(sgP);
  return mgrP != nullptr && mgrP->mgrRestricted != 0;
}

}  // namespace

const signed char actionsMatrix[RRMax][RRMax] = {
  {2, 0, 0, 0, 0, 0, 0, 2, 1, 1, 1, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 1, 0, 0, 2, 1, 2, 0},  // 0 "mount"
  {0, 1, 0, 0, 0, 0, 1, 1, 2, 2, 1, 2, 1, 2, 2, 0, 0, 2, 1, 1, 0, 0, 1, 1, 2, 2, 0, 2, 1},  // 1 "qxchfs"
  {0, 0, 2, 2, 2, 2, 2, 2, 2, 2, 1, 2, 1, 2, 2, 0, 0, 2, 1, 1, 0, 0, 0, 1, 2, 2, 0, 2, 1},  // 2 "qxchdisk"
  {0, 0, 0, 1, 2, 2, 2, 1, 2, 2, 1, 2, 1, 2, 2, 0, 0, 2, 1, 1, 0, 0, 0, 1, 2, 2, 0, 2, 1},  // 3 "qxadddisk"
  {0, 0, 0, 1, 2, 2, 2, 1, 2, 2, 1, 2, 1, 2, 2, 0, 0, 2, 1, 1, 0, 0, 0, 1, 2, 2, 0, 2, 1},  // 4 "qxdeldisk"
  {0, 0, 0, 1, 2, 2, 2, 1, 2, 2, 1, 2, 1, 2, 2, 0, 0, 2, 1, 1, 0, 0, 0, 1, 2, 2, 0, 2, 1},  // 5 "qxrpldisk"
  {0, 1, 2, 1, 2, 2, 2, 1, 2, 2, 1, 2, 0, 2, 2, 0, 0, 2, 1, 1, 0, 0, 0, 1, 2, 2, 0, 2, 1},  // 6 "qxrestripefs"
  {1, 1, 2, 1, 2, 2, 2, 1, 2, 2, 1, 2, 1, 2, 2, 0, 0, 2, 1, 1, 0, 0, 1, 1, 2, 2, 1, 2, 2},  // 7 "qxdelfs"
  {1, 1, 2, 1, 2, 2, 2, 1, 2, 2, 1, 2, 1, 2, 2, 0, 0, 2, 1, 1, 0, 0, 0, 1, 2, 2, 1, 2, 2},  // 8 "qxfsck"
  {1, 1, 2, 1, 2, 2, 2, 1, 2, 2, 1, 2, 1, 2, 2, 0, 0, 2, 1, 1, 0, 0, 0, 1, 2, 2, 1, 2, 2},  // 9 "qxcrfs"
  {1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 2, 2, 0, 2, 1},  // 10 "unmount"
  {1, 1, 2, 1, 2, 2, 2, 1, 2, 2, 1, 2, 0, 2, 2, 0, 0, 2, 1, 1, 0, 0, 0, 1, 2, 2, 0, 2, 1},  // 11 "qxfsck -o"
  {0, 1, 2, 2, 0, 0, 0, 1, 2, 2, 0, 0, 0, 2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 1, 0, 2, 0, 2, 1},  // 12 "qxdf"
  {1, 1, 2, 1, 2, 2, 2, 1, 2, 2, 1, 2, 1, 2, 2, 0, 0, 2, 1, 1, 0, 0, 1, 1, 2, 2, 0, 2, 1},  // 13 "qxcheckquota"
  {1, 1, 2, 1, 2, 2, 2, 1, 2, 2, 1, 2, 0, 2, 2, 0, 0, 2, 1, 1, 0, 0, 1, 1, 2, 2, 0, 2, 1},  // 14 "qxcheckquota online"
  {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 2, 1, 1, 0, 1, 1, 0, 0, 1, 0, 0, 2, 0, 2, 0},  // 15 "qxquotaon"
  {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 2, 1, 1, 0, 1, 1, 0, 0, 1, 0, 0, 2, 0, 2, 0},  // 16 "qxquotaoff"
  {0, 1, 2, 1, 2, 2, 2, 1, 2, 2, 1, 2, 0, 2, 2, 0, 0, 2, 1, 1, 0, 0, 0, 1, 2, 2, 0, 2, 1},  // 17 "qxdefragfs"
  {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 1, 2, 1},  // 18 "qxcrsnapshot/qxdelsnapshot"
  {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2},  // 19 "qxrestorefs"
  {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2, 0, 2, 0},  // 20 "qxlssnapshot"
  {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 1, 1, 0, 1, 1, 0, 1, 1, 0, 0, 2, 0, 2, 0},  // 21 "qxdefquotaon/off"
  {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 2, 1, 1, 0, 1, 1, 0, 1, 1, 0, 0, 2, 0, 2, 1},  // 22 "qxdefedquota"
  {0, 1, 2, 1, 2, 2, 2, 1, 2, 2, 1, 2, 1, 2, 2, 0, 0, 2, 1, 1, 0, 0, 0, 2, 2, 2, 0, 2, 1},  // 23 "qxsanrepairfs"
  {0, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0, 2, 2, 0, 0, 2, 2, 2, 0, 0, 0, 2, 2, 2, 0, 2, 0},  // 24 "qxfileid"
  {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2},  // 25 "qxfsctl"
  {1, 1, 1, 0, 0, 0, 0, 2, 2, 2, 1, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 2, 1, 2, 0},  // 26 "qxchpolicy/qxlspolicy"
  {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2},  // 27 "qxls/cr/del/link/unlink/chfileset"
  {1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 0, 0, 2, 1, 2, 0, 0, 0, 2, 0, 2, 0, 2, 2},  // 28 "qxperf"
};

const char *RunRequesterName(int reqId)
{
  return reqId >= 0 && reqId < RRMax ? runRequesterNames[reqId] : "?";
}

int updateExecutingProgramCount(StripeGroup *sgP, int reqId, int updateVal)
{
  LOGASSERT_TEXT(updateVal == -1 || updateVal == 0 || updateVal == 1,
                 "(updateVal == -1) || (updateVal == 0) || (updateVal == 1)");
  LOGASSERT_TEXT(reqId >= 0 && reqId < RRMax, "(reqId >= 0) && (reqId < RRMax)");
  LOGASSERT_TEXT(updateVal != -1 || sgP->executingPgmsCounts[reqId] > 0,
                 "((updateVal == -1) && (executingPgmsCounts[reqId] > 0)) || (updateVal != -1)");
  sgP->executingPgmsCounts[reqId] += updateVal;
  return sgP->executingPgmsCounts[reqId];
}

Errno getPermissionToRun(StripeGroup *sgP, int fd, int reqId)
{
  LOGASSERT_TEXT(reqId >= 0 && reqId < RRMax, "(reqId >= 0) && (reqId < RRMax)");
  sgP->cmdConflictMutex.acquire();
  if (restrictedMount(sgP) && reqId != RunReqMount && reqId != RunReqUnmount && reqId != RunReqQxdf &&
      reqId != RunReqQxfileid)
  {
    (void)eprintf(fd, MsgSet, 337, "Unable to run %s while the file system is mounted in restricted mode.\n",
                  RunRequesterName(reqId));
    sgP->cmdConflictMutex.release();
    return E_BUSY;
  }
  if (sgP->quiesceExternal != 0 && reqId != RunReqQxfsctl)
  {
    (void)eprintf(fd, MsgSet, 215, "Unable to run %s while the file system is suspended.\n",
                  RunRequesterName(reqId));
    sgP->cmdConflictMutex.release();
    return E_BUSY;
  }
  bool waited = false;
  for (;;)
  {
    // The lowest running kind that refuses, and the lowest to wait for.
    int refusing = -1, waitFor = -1;
    for (int kind = 0; kind < RRMax; kind++)
    {
      if (updateExecutingProgramCount(sgP, kind, 0) <= 0)
        continue;
      const int action = actionsMatrix[reqId][kind];
      if (action == 2 && refusing < 0)
        refusing = kind;
      else if (action == 1 && waitFor < 0)
        waitFor = kind;
    }
    if (refusing >= 0)
    {
      (void)cprintf(fd, MsgSet, 307, "Terminating because conflicting program %s is running.\n",
                    RunRequesterName(refusing));
      sgP->cmdConflictMutex.release();
      return E_BUSY;
    }
    if (waitFor < 0)
      break;
    if (!waited)
      (void)cprintf(fd, MsgSet, 306, "Unable to start because conflicting program %s is running.  Waiting until it completes.\n",
                    RunRequesterName(waitFor));
    waited = true;
    (void)sgP->cmdConflictCond.wait(WaitPermission, "waiting for permission to run");
  }
  if (waited)
    (void)cprintf(fd, MsgSet, 308, "%s is finished waiting.  Starting execution now.\n", RunRequesterName(reqId));
  (void)updateExecutingProgramCount(sgP, reqId, 1);
  sgP->cmdConflictMutex.release();
  return E_OK;
}

void relPermissionToRun(StripeGroup *sgP, int, int reqId)
{
  LOGASSERT_TEXT(reqId >= 0 && reqId < RRMax, "(reqId >= 0) && (reqId < RRMax)");
  sgP->cmdConflictMutex.acquire();
  if (updateExecutingProgramCount(sgP, reqId, -1) == 0)
    sgP->cmdConflictCond.broadcast(E_OK);
  sgP->cmdConflictMutex.release();
}
