// The defaults of the stripe group's services (SGServices.h).
#include "qx/stripe/SGServices.h"


#include "qx/stripe/sgMgrDescHook.h"
#include "qx/stripe/LLFileCalls.h"
#include "qx/stripe/SGFilesetCalls.h"

#include <errno.h>
#include <string.h>

#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/stripe/SGHooks.h"
#include "qx/stripe/SGMgrDataCalls.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Trace.h"

namespace {
const unsigned HOOK_SGSERVICE_NO_LAYER = 0x305C3480;

// A service whose layer this program lacks: it says so (ENOSYS) and
// leaves a trace record that it was reached, rather than report work that
// did not happen.
Errno noLayer(const char *what)
{
  TRACE_X(TRACE_disk, 1, HOOK_SGSERVICE_NO_LAYER, "%s reached without its layer: not supported", what);
  return KovaErrno(ENOSYS);
}
}  // namespace

namespace {
const SGServices defaults = {writeSGDescAndBcastDefault,
                             quiesceOperationsEverywhereDefault,
                             resumeOperationsEverywhereDefault,
                             syncFsEverywhereDefault,
                             fsInodeFileDefault,
                             copyInodeToPrevSnapshotDefault,
                             moveBlockToSnapshotDefault,
                             waitForMigrateDefault,
                             isRestrictedMountDefault,
                             getStripeGroupDefault,
                             setTokenPrefetchLevelDefault,
                             getMgrAddrDefault,
                             mgrHandleQuorumLossDefault,
                             mgrMultiTMWantedDefault,
                             mgrSetMultiTMCfgChangeDefault,
                             sgUmountDefault,
                             sgResignMgrDefault,
                             pvxMountFSDefault,
                             changeDiskStatesDefault,
                             allocMapsDefault};
}  // namespace

SGServices sgServices = defaults;

void resetSGServices()
{
  sgServices = defaults;
  resetSGMgrRequests();
  resetLLFileCalls();
  resetSGFilesetCalls();
}

Errno (*sgMgrWriteSGDescAndBcastP)(StripeGroup *sgP, int flags) = nullptr;

Errno writeSGDescAndBcastDefault(StripeGroup *sgP, int flags)
{
  if (sgMgrWriteSGDescAndBcastP != nullptr)
    return sgMgrWriteSGDescAndBcastP(sgP, flags);
  return noLayer("StripeGroup::writeSGDescAndBcast");
}

Errno quiesceOperationsEverywhereDefault(StripeGroup *, int32_t, int)
{
  return noLayer("quiesceOperationsEverywhere");
}

Errno resumeOperationsEverywhereDefault(StripeGroup *, int32_t, int)
{
  return noLayer("resumeOperationsEverywhere");
}

Errno syncFsEverywhereDefault(StripeGroup *, int)
{
  return noLayer("syncFsEverywhere");
}

LLOpenFile *fsInodeFileDefault(StripeGroup *)
{
  return nullptr;
}

void (*llWaitForMigrateHookP)(LLOpenFile *fileP, int64_t blockNum) = nullptr;

void waitForMigrateDefault(LLOpenFile *fileP, int64_t blockNum)
{
  if (llWaitForMigrateHookP != nullptr)
    llWaitForMigrateHookP(fileP, blockNum);
}

Errno copyInodeToPrevSnapshotDefault(LLOpenFile *)
{
  return noLayer("LLOpenFile::copyInodeToPrevSnapshot");
}

Errno moveBlockToSnapshotDefault(LLOpenFile *, int64_t, LLOpenFile *)
{
  return noLayer("LLOpenFile::moveBlockToSnapshot");
}

bool isRestrictedMountDefault(StripeGroup *sgP)
{
  // Only a mount through the manager is a restricted one.
  return sgP->sgMgrDataP != nullptr && sgMgrDataCalls().restrictedMount(sgP->sgMgrDataP);
}

StripeGroup *getStripeGroupDefault(const DiskUID &uid)
{
  return sgLookupByUidHookP != nullptr ? sgLookupByUidHookP(uid) : nullptr;
}

void (*sgTokenPrefetchLevelSetP)(StripeGroup *sgP, int level) = nullptr;

void setTokenPrefetchLevelDefault(StripeGroup *sgP, int level)
{
  if (sgTokenPrefetchLevelSetP != nullptr)
    sgTokenPrefetchLevelSetP(sgP, level);
  else
    (void)noLayer("TokenClass::setTokenPrefetchLevel");
}

NodeAddr getMgrAddrDefault(StripeGroup *sgP)
{
  // The manager as this node knows it, when the program has manager data.
  return sgP->sgMgrDataP != nullptr ? sgMgrDataCalls().mgrAddr(sgP->sgMgrDataP) : NodeAddr();
}

void mgrHandleQuorumLossDefault(StripeGroup *) {}

bool mgrMultiTMWantedDefault(StripeGroup *sgP)
{
  return sgP->sgMgrDataP != nullptr && sgMgrDataCalls().multiTMWanted(sgP->sgMgrDataP);
}

void mgrSetMultiTMCfgChangeDefault(StripeGroup *sgP)
{
  if (sgP->sgMgrDataP != nullptr)
    sgMgrDataCalls().setMultiTMCfgChange(sgP->sgMgrDataP);
}

Errno sgUmountDefault(StripeGroup *, int)
{
  return noLayer("SGMgrData::SGUmount");
}

Errno sgResignMgrDefault(StripeGroup *, int)
{
  return noLayer("SGMgrData::sg_resign_mgr");
}

Errno (*sgMountFSHookP)(StripeGroup *sgP, int mountId, int readOnly, int localId, const char *options, int flag,
                       int msgDest) = nullptr;

Errno pvxMountFSDefault(StripeGroup *sgP, int mountId, int readOnly, int localId, const char *options, int flag,
                        int msgDest)
{
  LOGASSERT_TEXT(sgMountFSHookP != nullptr, "sgMountFSHookP != nullptr");
  return sgMountFSHookP(sgP, mountId, readOnly, localId, options, flag, msgDest);
}

bool (*fsCacheSizesHookP)(int *fileCacheLimitP, int *openFileMemSizeP) = nullptr;

Errno (*sgMgrChangeDiskStatesP)(StripeGroup *sgP, int count, const int *diskIndices, int status, int availability,
                                int options) = nullptr;

Errno changeDiskStatesDefault(StripeGroup *sgP, int count, const int *diskIndices, int status, int availability,
                              int options)
{
  // Only a file system manager changes disk states; a program without
  // the manager's disk commands manages nothing.
  const Errno notManager = 231;
  if (sgMgrChangeDiskStatesP == nullptr)
    return notManager;
  return sgMgrChangeDiskStatesP(sgP, count, diskIndices, status, availability, options);
}

Errno allocMapsDefault(StripeGroup *, int, const SGPoolIdList *)
{
  return noLayer("the allocation maps' rebuild");
}
