// The module's requests to remap user ids (122 and 123, class 4): a
// caller's credential into the numbers of the cluster that owns the file
// system, and a file's owner and group back into local numbers, through
// that cluster's configuration (qx/cfgmgr/UidRemap.C).  A file system of
// this cluster, or one without an owning configuration, has nothing to
// remap: 22.
#include "qx/fs/UidRemapRequests.h"

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/MBRemapParms.h"
#include "qx/tasking/xvfsFrame.h"

namespace {

// The owning configuration of the request's file system, with a use of
// the file system the caller ends; null for none to remap through.
ClusterConfiguration *owningCluster(uint32_t sgWord, StripeGroup **sgPP)
{
  *sgPP = nullptr;
  auto *sgP = sgWord != 0 ? static_cast<StripeGroup *>(sxPtr(sgWord)) : nullptr;
  if (sgP == nullptr)
    return nullptr;
  sgP->BeginUse();
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  if (ccP == nullptr || ccP->clusterIdx == 0)
  {
    sgP->EndUse();
    return nullptr;
  }
  *sgPP = sgP;
  return ccP;
}

void remapCredentialsRequest(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBRemapCredParms>(mbP);
  StripeGroup *sgP = nullptr;
  ClusterConfiguration *ccP = owningCluster(p->sgP, &sgP);
  if (ccP == nullptr)
  {
    p->reply = E_INVAL;
    return;
  }
  // The environment copy lies in the segment; its size is the module's.
  void *envP = p->environP != 0 && p->environSize > 0 ? sxPtr(p->environP) : nullptr;
  ext_cred_t cred = p->cred;
  Errno err = sgP->isPanicked() ? E_PANIC : ccP->remapCredentials(&cred, envP, envP != nullptr ? p->environSize : 0);
  if (err == E_OK)
    p->cred = cred;
  p->reply = err;
  sgP->EndUse();
}

void remapStatIDsRequest(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBRemapStatIDsParms>(mbP);
  StripeGroup *sgP = nullptr;
  ClusterConfiguration *ccP = owningCluster(p->sgP, &sgP);
  if (ccP == nullptr)
  {
    p->reply = E_INVAL;
    return;
  }
  uint32_t uid = p->uid, gid = p->gid;
  Errno err = sgP->isPanicked() ? E_PANIC : ccP->remapStatIDPair(p->nUids, p->nGids, &uid, &gid);
  if (err == E_OK)
  {
    p->uid = uid;
    p->gid = gid;
  }
  p->reply = err;
  sgP->EndUse();
}

}  // namespace

void registerUidRemapRequests()
{
  setXVFSHandler(MB_REMAP_CREDENTIALS, remapCredentialsRequest);
  setXVFSHandler(MB_REMAP_STAT_IDS, remapStatIDsRequest);
}
