#include "qx/tasking/HungThreadInfo.h"

#include <stdio.h>
#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/IpAddr.h"
#include "qx/tasking/DebugOutput.h"

HungThreadInfo HungThreadInfo::empty(NodeAddr node)
{
  HungThreadInfo h{};
  h.node = node;
  h.hangType = hangTypeUndefined;
  return h;
}

bool HungThreadInfo::sameWait(const HungThreadInfo &o) const
{
  return hungCount == o.hungCount && handle == o.handle && name == o.name && waitStart == o.waitStart &&
         hangType == o.hangType && detail == o.detail;
}

namespace {

const char *hangTypeName(int32_t t)
{
  switch (t)
  {
    case waitCond:
      return "waitCond";
    case waitMutex:
      return "waitMutex";
    case auxWait:
      return "auxWait";
    case hangTypeUndefined:
      return "undefined";
    default:
      return "??";
  }
}

}  // namespace

void HungThreadInfo::dump(const char *prefix) const
{
  char addr[IPADDR_STRLEN];
  char waited[32];
  HiResTime since = HiResTime::now() - waitStart;
  snprintf(waited, sizeof waited, "%u.%09u", since.tv_sec, since.tv_nsec);
  dprintf("%s-----Hung-Thread-Info-----\n", prefix);
  dprintf("%sAt node %s, %d hung thread(s).\n", prefix, node.tostring(addr), hungCount);
  dprintf("%sDetails for longest waiting thread:\n", prefix);
  dprintf("%s  Thread handle is 0x%08X\n", prefix, handle);
  dprintf("%s  Waiting for %s seconds\n", prefix, waited);
  dprintf("%s  Hang type is %s\n", prefix, hangTypeName(hangType));
  char detailText[48];
  const unsigned long long d = static_cast<unsigned long long>(detail);
  if (hangType == waitCond)
    snprintf(detailText, sizeof detailText, "CondVar at 0x%llX", d);
  else if (hangType == waitMutex)
    snprintf(detailText, sizeof detailText, "Mutex at 0x%llX", d);
  else
    snprintf(detailText, sizeof detailText, "%s",
             hangType == auxWait ? "none" : hangType == hangTypeUndefined ? "undefined" : "internal error");
  dprintf("%s  Detail data is %s\n", prefix, detailText);
  // A peer's text is shown only up to its own bound.
  if (msg[0] != '\0')
    dprintf("%s  Associated msg is %.*s\n", prefix, static_cast<int>(strnlen(msg, sizeof msg)), msg);
}

int32_t cnvHangType(int32_t t)
{
  return static_cast<int32_t>(ByteSwap32(static_cast<uint32_t>(t)));
}

void cnvHungThreadInfo(HungThreadInfo *hP)
{
  hP->node = NodeAddr(static_cast<int32_t>(ByteSwap32(hP->node.value())));
  hP->hungCount = static_cast<int32_t>(ByteSwap32(static_cast<uint32_t>(hP->hungCount)));
  hP->handle = ByteSwap32(hP->handle);
  hP->name = static_cast<int32_t>(ByteSwap32(static_cast<uint32_t>(hP->name)));
  hP->waitStart.tv_sec = ByteSwap32(hP->waitStart.tv_sec);
  hP->waitStart.tv_nsec = ByteSwap32(hP->waitStart.tv_nsec);
  hP->hangType = cnvHangType(hP->hangType);
  hP->detail = ByteSwap64(hP->detail);
}
