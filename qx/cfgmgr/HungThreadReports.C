#include "qx/cfgmgr/HungThreadReports.h"

#include <string.h>

#include <new>

#include "qx/cfgmgr/NodeInfo.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/groupsvc.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"
#include "qx/classes/qxcomm/qxcSend.h"

namespace {

const MutexName EEWatchDogClassMutexName = 134;  // "EE WatchDog class mutex"
const MutexName CfgHungThreadMutexName = 135;    // "Cfg Hung Thread instance mutex"

StaticThMutex htClassMutex;
bool htClassMutexReady = false;
HungThreadEntry *HTanchor = nullptr;
uint32_t htRefused = 0;

}  // namespace

HungThreadEntry::HungThreadEntry() : mutex(CfgHungThreadMutexName) {}

void HungThreadReports::classInit()
{
  if (!htClassMutexReady)
  {
    htClassMutex.init(EEWatchDogClassMutexName);
    htClassMutexReady = true;
  }
}

ThMutex &HungThreadReports::classMutex()
{
  return htClassMutex;
}

const HungThreadEntry *HungThreadReports::first()
{
  return HTanchor;
}

uint32_t HungThreadReports::refusedCount()
{
  return __atomic_load_n(&htRefused, __ATOMIC_RELAXED);
}

void HungThreadReports::countRefused()
{
  __atomic_add_fetch(&htRefused, 1, __ATOMIC_RELAXED);
}

void HungThreadReports::store(const HungThreadInfo &report)
{
  htClassMutex.acquire();
  HungThreadEntry **linkP = &HTanchor;
  while (*linkP != nullptr && (*linkP)->hti.node != report.node)
    linkP = &(*linkP)->nextP;
  HungThreadEntry *entryP = *linkP;
  if (entryP != nullptr && report.hungCount != 0)
  {
    entryP->mutex.acquire();
    entryP->hti = report;
    entryP->mutex.release();
  }
  else if (entryP != nullptr)
  {
    entryP->mutex.acquire();
    *linkP = entryP->nextP;
    entryP->mutex.release();
    delete entryP;
  }
  else if (report.hungCount != 0)
  {
    // Without memory the report is lost; the node's next change brings
    // another.
    entryP = new (std::nothrow) HungThreadEntry;
    if (entryP != nullptr)
    {
      entryP->hti = report;
      entryP->nextP = HTanchor;
      HTanchor = entryP;
    }
  }
  htClassMutex.release();
}

void HungThreadReports::getHungThreadInfo(NodeAddr node, HungThreadInfo *outP)
{
  *outP = HungThreadInfo::empty(node);
  htClassMutex.acquire();
  for (HungThreadEntry *p = HTanchor; p != nullptr; p = p->nextP)
    if (p->hti.node == node)
    {
      p->mutex.acquire();
      *outP = p->hti;
      p->mutex.release();
      break;
    }
  htClassMutex.release();
}

Errno ClusterConfiguration::update_hung_thread_info(const HungThreadInfo &report)
{
  HungThreadReports::store(report);
  return E_OK;
}

Errno ClusterConfiguration::updateHungThreadInfo(const HungThreadInfo &report)
{
  NodeAddr mgr = cfgMgrAddr;
  if (mgr == NODE_NONE)
    return E_OK;
  if (mgr == myAddr)
    return update_hung_thread_info(report);
  HungThreadInfo copy = report;
  (void)qxcSendVa(this, QXC_SVC(CC_SERVICE, 1), ccMsgUpdateHTInfo, 1, &mgr, nullptr, nullptr,
                  static_cast<int>(sizeof copy), &copy, QXC_PL_END);
  return E_OK;
}

Errno ClusterConfiguration::handleCCMsgUpdateHTInfo(RpcContext *rctxP, char *dataP)
{
  const NodeAddr sender = rctxP->msgP->sender;
  bool member = false;
  if (dataP != nullptr && rctxP->msgP->msg_len >= sizeof(HungThreadInfo))
  {
    gpdMutex.acquire();
    nodeTableMutex.acquire();
    NodeInfo *p = findNodeInfo(sender);
    member = IHaveJoined && p != nullptr && p->gpnStatus == gpsJoined;
    nodeTableMutex.release();
    gpdMutex.release();
  }
  if (!member)
  {
    HungThreadReports::countRefused();
    return E_NO_REPLY;
  }
  HungThreadInfo report;
  memcpy(&report, dataP, sizeof report);
  if (rctxP->ncP != nullptr && rctxP->ncP->otherByteOrder)
    cnvHungThreadInfo(&report);
  // The report is the sender's own: a node reports for no other.
  report.node = sender;
  report.msg[sizeof report.msg - 1] = '\0';
  (void)update_hung_thread_info(report);
  return E_NO_REPLY;
}
