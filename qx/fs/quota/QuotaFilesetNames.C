// Fileset names for the quota commands (see QuotaFilesetNames.h).
#include "qx/fs/quota/QuotaFilesetNames.h"

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/FilesetCache.h"
#include "qx/fs/FilesetLookup.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tm/Conflict.h"

namespace {

const int NoFilesetsBefore = 902;

// The file system open for management, its fileset records readable.
bool openForNames(StripeGroup *sgP, int fd)
{
  if (sgP->sgDesc.curFmtVersion < NoFilesetsBefore)
    return false;
  // Another cluster's file system: its records are readable only through
  // this node's mount of it.
  if (ownedByOtherCluster(sgP))
    return sgP->mountedHere && sgP->fsP.get() != nullptr;
  Errno err = PVXOpenFS(sgP, OpenForMgmnt, 0, fd);
  if (err == E_OK)
    err = SGMgrData::waitRecovered(sgP);
  // Any node reads the records; the manager's recovery is not ours to
  // wait for elsewhere.
  if (err == E_NOT_MANAGER)
    err = E_OK;
  return err == E_OK && sgP->fsP.get() != nullptr;
}

}  // namespace

bool ownedByOtherCluster(const StripeGroup *sgP)
{
  const ClusterConfiguration *ccP = sgP->homeClusterP.get();
  return ccP != nullptr && ccP->clusterIdx != 0;
}

std::string owningClusterRemark(const StripeGroup *sgP)
{
  if (!ownedByOtherCluster(sgP))
    return "";
  const char *name = sgP->homeClusterP.get()->clusterName.get();
  return name != nullptr ? name : "";
}

int64_t quotaFilesetId(StripeGroup *sgP, int fd, const char *name)
{
  if (!openForNames(sgP, fd))
    return -1;
  Fileset *fsP = nullptr;
  Errno err = findFilesetByName(sgP, name, lm_ro, &fsP, 1);
  if (err != E_OK || fsP == nullptr)
    return -1;
  const int64_t id = fsP->filesetId;
  fsP->release(lm_ro);
  return id;
}

std::string quotaFilesetName(StripeGroup *sgP, int fd, uint32_t id)
{
  if (id > 999 || !openForNames(sgP, fd))
    return "";
  Fileset *fsP = nullptr;
  Errno err = findFilesetById(sgP, static_cast<int>(id), 0, lm_ro, &fsP);
  if (err != E_OK || fsP == nullptr)
    return "";
  std::string name = fsP->name();
  fsP->release(lm_ro);
  return name;
}
