// Node messaging's start and dump (see llcomm.h).
#include "qx/classes/qxcomm/llcomm.h"

#include <array>
#include <new>

#include "qx/tasking/DebugOutput.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/MsgDataBuf.h"
#include "qx/classes/qxcomm/NodeTableCalls.h"
#include "qx/classes/qxcomm/PendMsgTab.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/qxcomm/llcLink.h"
#include "qx/classes/qxcomm/testsvc.h"

NodeAddr myNodeAddr = NodeAddr(static_cast<int32_t>(0xFFFFFFFDu));

const NodeChar myNodeChar = {QXC_DAEMON_VERSION, QXC_FEATURES, 0, 1, 0};

const NodeChar *myNodeCharIn(ClusterConfiguration *ccP)
{
  static const std::array<NodeChar, 256> byCluster = [] {
    std::array<NodeChar, 256> t;
    for (int i = 0; i < 256; i++)
    {
      t[i] = myNodeChar;
      t[i].clusterIdx = i;
    }
    return t;
  }();
  return &byCluster[nodeTable().clusterIdx(ccP) & 0xFF];
}

[[nodiscard]] Errno qxcInitialize()
{
  MsgBufPool::classInit();
  Errno err = llc_initialize();
  if (err != E_OK)
    return err;
  services = new (std::nothrow) ServiceRegister();
  LOGASSERT_TEXT(services != nullptr, "services != NULL");
  pending = new (std::nothrow) PendMsgTab();
  if (pending == nullptr)
    return E_NOMEM;
  return testsvc_initialize();
}

void qxcDump()
{
  // The dump may run from a fatal signal before node messaging started.
  if (pending == nullptr)
  {
    dprintf("\nNode messaging not started.\n");
    return;
  }
  dprintf("\nPending messages:\n");
  pending->dump();
  llc_dump();
  if (services != nullptr)
    services->dump();
}
