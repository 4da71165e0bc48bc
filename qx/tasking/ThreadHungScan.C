// The scan of the thread table for hung threads (Thread::lookForHungThreads).
#include <stdio.h>
#include <string.h>

#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/basic/MajorMinor.h"
#include "qx/tasking/HungThreadInfo.h"
#include "qx/tasking/Thread.h"

namespace {

// What the longest waiter waited for, copied under the table's mutex so
// that its names are made after the mutex is released.
struct AuxTarget
{
  int32_t kind = Thread::waitKindNone;
  char diskName[64] = "";
  uint64_t devices[2] = {0, 0};
  NodeAddr node;
};

// A wait for a disk or a node; a thread that polls for work is idle, not
// hung.
bool auxWaiting(const Thread *t)
{
  return t->waitingFor != nullptr && t->waitKind != Thread::waitKindNone;
}

void auxMessage(const AuxTarget &a, char *msg, size_t len)
{
  msg[0] = '\0';
  if (a.kind == Thread::waitKindDiskName)
    snprintf(msg, len, "open on %s", a.diskName);
  else if (a.kind == Thread::waitKindNode)
  {
    char addr[IPADDR_STRLEN];
    snprintf(msg, len, "%s", a.node.tostring(addr));
  }
  else if (a.kind == Thread::waitKindDiskIds)
  {
    char first[64] = "", second[64] = "";
    if (a.devices[0] != 0 && MajorMinor::toName(first, sizeof first, a.devices[0]) != E_OK)
      first[0] = '\0';
    if (a.devices[1] != 0 && MajorMinor::toName(second, sizeof second, a.devices[1]) != E_OK)
      second[0] = '\0';
    snprintf(msg, len, "%s%s%s", first, second[0] != '\0' ? ", " : "", second);
  }
}

}  // namespace

void Thread::lookForHungThreads(HiResTime cutoff, NodeAddr myNode, HungThreadInfo *reportP)
{
  *reportP = HungThreadInfo::empty(myNode);
  const HiResTime limit = HiResTime::now() - cutoff;
  AuxTarget aux;
  TH.stateMutex.acquire();
  const Thread *longestP = nullptr;
  for (const Thread *t = TH.allThreads; t != nullptr; t = t->next)
  {
    const bool waiting = t->waitCond != nullptr || t->waitMutex != nullptr || auxWaiting(t);
    if (t->status == statIdle || !waiting || !(t->waitStart < limit) || t->waitMark == 2)
      continue;
    reportP->hungCount++;
    if (longestP == nullptr || t->waitStart < longestP->waitStart)
      longestP = t;
  }
  if (longestP != nullptr)
  {
    reportP->handle = longestP->handle;
    reportP->name = longestP->name;
    reportP->waitStart = longestP->waitStart;
    if (longestP->waitCond != nullptr)
    {
      reportP->hangType = ::waitCond;
      reportP->detail = reinterpret_cast<uintptr_t>(longestP->waitCond);
    }
    else if (longestP->waitMutex != nullptr)
    {
      reportP->hangType = ::waitMutex;
      reportP->detail = reinterpret_cast<uintptr_t>(longestP->waitMutex);
    }
    else
    {
      reportP->hangType = ::auxWait;
      aux.kind = longestP->waitKind;
      if (longestP->waitDiskName != nullptr)
        snprintf(aux.diskName, sizeof aux.diskName, "%s", longestP->waitDiskName);
      aux.devices[0] = longestP->waitDiskIds[0];
      aux.devices[1] = longestP->waitDiskIds[1];
      aux.node = longestP->waitNode;
    }
  }
  TH.stateMutex.release();
  if (reportP->hangType == ::auxWait)
    auxMessage(aux, reportP->msg, sizeof reportP->msg);
}
