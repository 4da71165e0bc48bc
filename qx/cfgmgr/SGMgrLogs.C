// The manager's log list: built from the descriptor at manager start,
// searched by group and item, dumped, and asked whether every log is in
// use.
#include "qx/cfgmgr/SGLogList.h"

#include <new>

#include "qx/cfgmgr/SGMgr.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"

const char *SGLogStateText(int state)
{
  switch (state)
  {
    case logStateUnknown: return "state unknown";
    case logAvailable: return "available";
    case logRecovering: return "recovering";
    case logInUse: return "in use";
    case logRecoveryFailed: return "recovery failed";
    default: return "invalid";
  }
}

int desiredNLogReplicas(const StripeGroupDesc *descP)
{
  int n = descP->defaultMetadataReplicas;
  return n < descP->nMetadataFailureGroups ? n : descP->nMetadataFailureGroups;
}

Errno constructLogGroupDA(const StripeGroupDesc *descP, int groupNum, RepDiskAddr *daP)
{
  daP->setNULL();
  for (int i = 0; i < descP->nLogDataItems; i++)
  {
    const SGLogData &item = descP->logDataP[i];
    if (item.logGroupNum != groupNum)
      continue;
    if (daP->nValidDiskAddrs >= RepDiskAddr::MAX_REPLICAS)
      return E_INVAL;
    daP->append(item.da);
  }
  return daP->isOK() ? E_OK : E_INVAL;
}

SGLogInfo *SGMgrData::logList() const
{
  return static_cast<SGLogInfo *>(logListP);
}

SGLogInfo *SGMgrData::findLogInfo(int groupNum, int index, bool create)
{
  SGLogInfo **linkPP = reinterpret_cast<SGLogInfo **>(&logListP);
  for (; *linkPP != nullptr; linkPP = &(*linkPP)->next)
  {
    SGLogInfo *p = *linkPP;
    if (p->logGroupNum == groupNum && (groupNum != -1 || p->index == index))
      return p;
  }
  if (!create)
    return nullptr;
  auto *p = new (std::nothrow) SGLogInfo();
  if (p == nullptr)
    return nullptr;
  p->logGroupNum = groupNum;
  p->index = groupNum == -1 ? index : -1;
  *linkPP = p;
  logListChangeCount++;
  return p;
}

Errno SGMgrData::init_log_list()
{
  freeLogList();
  const StripeGroupDesc &d = sgP->sgDesc;
  for (int i = 0; i < d.nLogDataItems; i++)
  {
    SGLogInfo *p = findLogInfo(d.logDataP[i].logGroupNum, i, true);
    if (p == nullptr)
      return E_NOMEM;
    p->nReplicas++;
  }
  return E_OK;
}

void SGMgrData::freeLogList()
{
  SGLogInfo *p = logList();
  logListP = nullptr;
  while (p != nullptr)
  {
    SGLogInfo *nextP = p->next;
    delete p;
    p = nextP;
  }
  logListChangeCount++;
}

bool SGMgrData::allLogsInUse()
{
  if (status == sgStateUnknown)
    return false;
  for (SGLogInfo *p = logList(); p != nullptr; p = p->next)
    if (p->logGroupNum >= 0 && p->status == logAvailable)
      return false;
  return true;
}

void SGMgrData::dumpLogList()
{
  SGLogInfo *p = logList();
  if (p == nullptr)
  {
    dprintf("     log status not known\n");
    return;
  }
  for (; p != nullptr; p = p->next)
  {
    char buf[64];
    const char *user = p->logUser.addr == NodeAddr() ? "(none)" : p->logUser.addr.tostring(buf);
    dprintf("   log group %d, status %s, index %d, replicas %d, user %s\n", p->logGroupNum,
            SGLogStateText(p->status), p->index, p->nReplicas, user);
  }
}
