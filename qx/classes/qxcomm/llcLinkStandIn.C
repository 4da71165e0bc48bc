// STAND-IN until the TCP link layer exists: `llc_initialize`,
// `llc_send_msg`, `llc_set_error`, `llc_clear_error` and `llc_dump`.  No
// connection to another daemon exists, so a message to another node fails
// as one to a node whose connection was given up (233); the node itself is
// always served by local delivery, which needs no link.  Nothing is
// started and the dump says so.
#include "qx/classes/basic/basicStandIns.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"
#include "qx/classes/qxcomm/llcLink.h"

[[nodiscard]] Errno llc_initialize()
{
  return E_OK;
}

[[nodiscard]] Errno llc_send_msg(ClusterConfiguration *, NodeAddr, const struct iovec *, int, int, int, HiResTime *)
{
  return E_NODE_FAILED;
}

void llc_set_error(ClusterConfiguration *, NodeAddr, Errno)
{
}

void llc_clear_error(ClusterConfiguration *, NodeAddr)
{
}

void llc_dump()
{
  dprintf("\nLink layer: no connections\n");
}
