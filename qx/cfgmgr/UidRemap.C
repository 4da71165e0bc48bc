// The requesting side of user-id remapping: a configuration's UID domain,
// the requests to the owning cluster's manager (service 1 types 28 and
// 29), the remapping of a caller's credential and of a file's owner and
// group through them, the cache's upkeep at each sync, and the control
// command "uidinvalidate".  A mapping that fails leaves the caller's
// numbers as they were and caches nothing.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/UIDDomain.h"
#include "qx/cfgmgr/UidRemap.h"
#include "qx/cfgmgr/UidMapPrograms.h"
#include "qx/cfgmgr/UidRemapMsgs.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/MBRemapParms.h"
#include "qx/tasking/SharedSegment.h"

namespace {

const int ccMsgUidRemap = 28;
const int ccMsgUidReverseMap = 29;

bool remapOn(bool stat)
{
  SharedSeg *segP = shSeg();
  return segP != nullptr && (stat ? segP->enableStatUIDremap : segP->enableUIDremap) != 0;
}

const char *localDomainName()
{
  return myUidDomainP != nullptr ? myUidDomainP : "";
}

}  // namespace

// ---- Domains

UIDDomain *ClusterConfiguration::findUidDomainByName(const char *name)
{
  if (name == nullptr || name[0] == '\0')
    return nullptr;
  // Configurations are only appended and keep their domain once set.
  for (int i = 0; i < nClusters; i++)
  {
    ClusterConfiguration *ccP = ClusterTablePP[i];
    UIDDomain *domP = ccP != nullptr ? ccP->uidDomain.get() : nullptr;
    if (domP != nullptr && !domP->domainName.isNull() && strcmp(domP->name(), name) == 0)
    {
      domP->incUseCount();
      return domP;
    }
  }
  return nullptr;
}

Errno ClusterConfiguration::setupUidDomain(const char *name)
{
  if (name == nullptr)
    name = "";
  nodeTableMutex.acquire();
  UIDDomain *have = uidDomain.get();
  nodeTableMutex.release();
  if (have != nullptr)
    // Set once: a cluster does not change its domain while it is used.
    return strcmp(have->name(), name) == 0 ? E_OK : E_INVAL;
  Errno err = E_OK;
  UIDDomain *domP = findUidDomainByName(name);
  if (domP == nullptr)
    domP = UIDDomain::create(name, remapOn(false), remapOn(true), &err);
  if (domP == nullptr)
    return err;
  nodeTableMutex.acquire();
  if (uidDomain.isNull())
    uidDomain = domP;
  else
  {
    // Another thread set it meanwhile: that one stays.
    UIDDomain::EndUse(domP);
    err = strcmp(uidDomain.get()->name(), name) == 0 ? E_OK : E_INVAL;
  }
  nodeTableMutex.release();
  return err;
}

int ClusterConfiguration::getUidDomainLen()
{
  UIDDomain *domP = uidDomain.get();
  return domP != nullptr ? static_cast<int>(strlen(domP->name())) : 0;
}

void ClusterConfiguration::cleanAndRebalanceUidRemapCache()
{
  if (!remapOn(false) && !remapOn(true))
    return;
  // The table is only appended to and a configuration keeps its domain
  // once set: a use of the domain keeps it while it is cleaned.
  for (int i = 0; i < nClusters; i++)
  {
    ClusterConfiguration *ccP = ClusterTablePP[i];
    UIDDomain *domP = ccP != nullptr ? ccP->uidDomain.get() : nullptr;
    if (domP == nullptr)
      continue;
    domP->incUseCount();
    domP->cleanCache();
    (void)domP->rebalance();
    UIDDomain::EndUse(domP);
  }
}

// ---- Requests to the owning cluster

Errno ClusterConfiguration::sendUidRemapRPC(int type, std::vector<uint32_t> *numbersP, std::string *namesP,
                                            const std::string &request)
{
  LOGASSERT_TEXT(type == ccMsgUidRemap || type == ccMsgUidReverseMap, "unknown remap message type");
  NodeAddr last = NODE_NONE;
  for (;;)
  {
    NodeAddr mgr = awaitCfgMgr(last);
    if (mgr == NODE_NONE)
      return E_NO_MGR;
    last = mgr;
    QxcReply r;
    r.clear();
    (void)qxcSendVa(this, QXC_SVC(CC_SERVICE, 1), type, 1, &mgr, &r, nullptr, static_cast<int>(request.size()),
                    request.data(), QXC_PL_END);
    Errno err = E_OK;
    if (r.status == QxcReply::node_failed || (r.status != QxcReply::success && r.err == E_NOT_MANAGER))
    {
      qxcFreeReplyData(1, &r);
      continue;
    }
    if (r.status != QxcReply::success)
      err = r.err != E_OK ? r.err : E_IO;
    else if (type == ccMsgUidRemap)
      err = readUidRemapReply(r.reply_data, static_cast<uint32_t>(r.reply_len),
                              r.peer != nullptr && r.peer->otherByteOrder != 0, numbersP);
    else if (r.reply_len <= 0 || r.reply_data[r.reply_len - 1] != '\0')
      err = E_INVAL;
    else
      *namesP = r.reply_data;
    qxcFreeReplyData(1, &r);
    return err;
  }
}

Errno ClusterConfiguration::remapCredentials(ext_cred_t *credP, void *envP, int envSize)
{
  if (credP->ngroups > EXT_CRED_MAX_GROUPS)
    return E_INVAL;
  UIDDomain *domP = uidDomain.get();
  if (domP == nullptr)
    return E_NO_MGR;
  std::vector<uint32_t> uids = {credP->uid};
  std::vector<uint32_t> gids = {credP->gid};
  gids.insert(gids.end(), credP->groups, credP->groups + credP->ngroups);
  std::string names;
  // A user other than root runs the program as itself.
  Errno err = uid2name(RemapForCredentials, localDomainName(), uids, gids, &names, envP, envSize,
                       credP->uid != 0 ? credP : nullptr);
  if (err != E_OK)
    return err;
  if (names.empty())
    return E_INVAL;
  std::vector<uint32_t> numbers;
  err = sendUidRemapRPC(ccMsgUidRemap, &numbers, nullptr, buildUidRemap(static_cast<uint32_t>(gids.size()), names));
  if (err != E_OK)
    return err;
  ext_cred_t mapped = *credP;
  err = applyRemappedIds(numbers, &mapped);
  if (err != E_OK)
    return err;
  err = domP->cacheCred(credP->uid, &mapped, nullptr, 0, nullptr);
  if (err != E_OK && err != 2)
    return err;
  *credP = mapped;
  return E_OK;
}

Errno ClusterConfiguration::remapStatIDPair(int nUids, int nGids, uint32_t *uidP, uint32_t *gidP)
{
  if (nUids < 0 || nUids > 1 || nGids < 0 || nGids > 1 || nUids + nGids == 0)
    return E_INVAL;
  UIDDomain *domP = uidDomain.get();
  if (domP == nullptr)
    return E_NO_MGR;
  std::vector<uint32_t> uids, gids;
  if (nUids == 1)
    uids.push_back(*uidP);
  if (nGids == 1)
    gids.push_back(*gidP);
  std::string names;
  Errno err = sendUidRemapRPC(ccMsgUidReverseMap, nullptr, &names, buildUidReverseMap(uids, gids));
  if (err != E_OK)
    return err;
  std::vector<uint32_t> numbers;
  err = name2uid(RemapForStat, localDomainName(), names, uids, gids, &numbers);
  if (err != E_OK)
    return err;
  if (numbers.size() != uids.size() + gids.size())
    return E_INVAL;
  size_t k = 0;
  if (nUids == 1)
  {
    err = domP->cacheIDMapping(*uidP, numbers[k], nullptr, UR_remappedUid);
    if (err != E_OK && err != 2)
      return err;
    *uidP = numbers[k++];
  }
  if (nGids == 1)
  {
    err = domP->cacheIDMapping(*gidP, numbers[k], nullptr, UR_remappedGid);
    if (err != E_OK && err != 2)
      return err;
    *gidP = numbers[k];
  }
  return E_OK;
}

// ---- The control command

Errno uidRemapCacheInvalidate(int, int argc, char **argv)
{
  if (argc != 5)
    return E_INVAL;
  const char *dev = argv[2];
  if (strncmp(dev, "/dev/", 5) == 0)
    dev += 5;
  if (dev[0] == '\0')
    return 19;  // ENODEV
  if (cmdSGCalls.useByName == nullptr)
    return 19;  // ENODEV
  StripeGroup *sgP = nullptr;
  Errno err = cmdSGCalls.useByName(&sgP, dev, false);
  if (err != E_OK)
  {
    dprintf("%s: %s\n", dev, strerror(KovaToSystemErrno(err)));
    return err;
  }
  ClusterConfiguration *ccP = cmdSGCalls.clusterOf(sgP);
  UIDDomain *domP = ccP != nullptr ? ccP->uidDomain.get() : nullptr;
  if (domP == nullptr)
  {
    dprintf(CatGets(1, 357, "Error invalidating UID remapping cache for %s\n"), dev);
    cmdSGCalls.endUse(sgP);
    return 2;
  }
  domP->incUseCount();
  const char *opt = argv[3];
  int kind = 0;
  const char *done = nullptr;
  if (strcmp(opt, "-c") == 0)
  {
    kind = UR_credOfUid;
    done = CatGets(1, 198, "Removed credential mapping for uid %u\n");
  }
  else if (strcmp(opt, "-u") == 0)
  {
    kind = UR_remappedUid;
    done = CatGets(1, 200, "Removed stat mapping for uid %u\n");
  }
  else if (strcmp(opt, "-g") == 0)
  {
    kind = UR_remappedGid;
    done = CatGets(1, 199, "Removed stat mapping for gid %u\n");
  }
  char *stop = nullptr;
  unsigned long id = strtoul(argv[4], &stop, 10);
  if (kind == 0)
  {
    dprintf(CatGets(1, 356, "uidInvalidate: Incorrect option %s\n"), opt);
    dprintf("%s\n", strerror(KovaToSystemErrno(E_INVAL)));
    err = E_INVAL;
  }
  else if (stop == argv[4] || *stop != '\0' || id > 0xFFFFFFFFul)
  {
    dprintf("uidInvalidate: Incorrect number %s\n", argv[4]);
    err = E_INVAL;
  }
  else
  {
    err = domP->invalidateCachedMapping(static_cast<uint32_t>(id), kind);
    if (err == E_OK)
      dprintf(done, static_cast<unsigned>(id));
    else
      dprintf("%s\n", strerror(KovaToSystemErrno(err)));
  }
  UIDDomain::EndUse(domP);
  cmdSGCalls.endUse(sgP);
  return err;
}
