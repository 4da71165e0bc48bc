// The owning cluster's answers to the user-id remapping requests of other
// clusters (service 1 types 28 and 29): the names a node of another
// cluster sends become this cluster's numbers through bxname2uid, and
// this cluster's numbers become names through bxuid2name.  The answers
// are kept in this cluster's UID domain (names texts to numbers, numbers
// to names) until they are stale, so that a request asked again runs no
// program.  A program that fails makes the request fail and leaves
// nothing cached; it never answers with numbers it did not map.
#include <string.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/UIDDomain.h"
#include "qx/cfgmgr/UidMapPrograms.h"
#include "qx/cfgmgr/UidRemapMsgs.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/MBRemapParms.h"
#include "qx/tasking/SharedSegment.h"

namespace {

const int ccMsgUidRemap = 28;
const Errno E_NOSYS = 109;
// Room for a cached user and group name: longer ones run the program.
const size_t kCachedNamesRoom = 1024;

const char *domainName()
{
  return myUidDomainP != nullptr ? myUidDomainP : "";
}

// Type 28: names to this cluster's numbers, answered with the count and
// the numbers (user, group, the supplementary groups).
Errno answerUidRemap(RpcContext *rctxP, const char *dataP, uint32_t len, bool swap, UIDDomain *domP)
{
  SharedSeg *segP = shSeg();
  if (segP == nullptr || segP->enableUIDremap == 0)
    return E_NOSYS;
  UidRemapRequest req;
  Errno err = readUidRemap(dataP, len, swap, &req);
  if (err != E_OK)
    return err;
  if (req.args.intent != RemapForCredentials)
    return E_NOSYS;
  // A credential is one user and at most the group and 32 supplementary
  // groups.
  if (req.args.nUids != 1 || req.args.nGids < 1 || req.args.nGids > 1 + EXT_CRED_MAX_GROUPS)
    return E_INVAL;
  // A fresh answer to the same names is given again; the requester takes
  // no more than the user, the group and 32 supplementary groups.
  std::vector<uint32_t> numbers(2 + EXT_CRED_MAX_GROUPS);
  uint32_t cached = 0;
  if (domP->findCachedName2cred(req.namesP, &cached, numbers.data(), static_cast<uint32_t>(numbers.size())) ==
          E_OK &&
      cached >= 2)
    numbers.resize(cached);
  else
  {
    // The program is told how many user and group names it gets.
    const std::vector<uint32_t> uids(1), gids(req.args.nGids);
    numbers.clear();
    err = name2uid(RemapForCredentials, domainName(), req.namesP, uids, gids, &numbers);
    if (err != E_OK)
      return err;
    if (numbers.size() < 2)
      return E_INVAL;
    // Not kept is asked again: the answer stands.
    (void)domP->cacheCred(0, nullptr, req.namesP, static_cast<uint32_t>(numbers.size()), numbers.data());
  }
  uint32_t count = static_cast<uint32_t>(numbers.size());
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof count), &count,
                 static_cast<int>(numbers.size() * sizeof(uint32_t)), numbers.data(), QXC_PL_END);
  return E_OK;
}

// Type 29: this cluster's numbers to names, one a line.
Errno answerUidReverseMap(RpcContext *rctxP, const char *dataP, uint32_t len, bool swap, UIDDomain *domP)
{
  SharedSeg *segP = shSeg();
  if (segP == nullptr || segP->enableStatUIDremap == 0)
    return E_NOSYS;
  UidReverseMapRequest req;
  Errno err = readUidReverseMap(dataP, len, swap, &req);
  if (err != E_OK)
    return err;
  if (req.args.intent != RemapForStat)
    return E_NOSYS;
  const int nUids = static_cast<int>(req.uids.size()), nGids = static_cast<int>(req.gids.size());
  std::string names;
  char cached[kCachedNamesRoom];
  if (domP->findCachedIDs(nUids, nGids, req.uids.data(), req.gids.data(), cached, sizeof cached) == E_OK)
    names = cached;
  else
  {
    err = uid2name(RemapForStat, domainName(), req.uids, req.gids, &names);
    if (err == E_OK && names.empty())
      err = E_INVAL;
    // A text the cache cannot split into the names asked for is no
    // answer either; a domain made without the table (2) keeps nothing.
    if (err == E_OK)
      err = domP->cacheIDMappings(nUids, nGids, req.uids.data(), req.gids.data(), names.c_str());
    if (err == E_NOENT)
      err = E_OK;
    if (err != E_OK)
      return err;
  }
  if (names.empty())
    return E_INVAL;
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(names.size() + 1), names.c_str(), QXC_PL_END);
  return E_OK;
}

Errno handleUidRemapMsg(RpcContext *rctxP, char *dataP, UIDDomain *domP)
{
  const uint32_t len = rctxP->msgP->msg_len;
  const bool swap = rctxP->ncP != nullptr && rctxP->ncP->otherByteOrder != 0;
  return rctxP->msgP->msg_type == ccMsgUidRemap ? answerUidRemap(rctxP, dataP, len, swap, domP)
                                                : answerUidReverseMap(rctxP, dataP, len, swap, domP);
}

}  // namespace

void installUidRemapHandlers()
{
  uidRemapMsgHandlerP = handleUidRemapMsg;
}
