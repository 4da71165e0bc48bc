// Fuzz entry of the group protocol messages and the probe: the first byte
// of the input chooses the record (GroupMsgView kinds 0 to 6, 7 a probe,
// 8 a probe reply) and, in its top bit, a peer of the other byte order;
// the rest is the message.  Each is read as its handler reads it: cnvmsg,
// then every accessor of that kind, every section and entry of a join;
// decodeProbeMsg or decodeProbeReply.  Every step ends in a result, never
// in a read past the message or a crash.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/cfgmgr/groupsvc.h"

namespace {

// Touches what a view returned, so that ASan sees a pointer outside.
volatile uint32_t sink;

void touch(const void *p, size_t n)
{
  const uint8_t *b = static_cast<const uint8_t *>(p);
  for (size_t i = 0; i < n; i++)
    sink = sink + b[i];
}

void touchText(const char *t)
{
  if (t != nullptr)
    touch(t, strlen(t) + 1);
}

void groupMsg(GroupMsgView::Kind kind, char *data, size_t len, bool swap)
{
  NodeChar nc = {};
  nc.daemonVersion = 902;
  nc.otherByteOrder = swap ? 1 : 0;
  GroupMsgView v(kind, data, len);
  if (v.cnvmsg(&nc) != E_OK)
    return;
  size_t count = 0;
  switch (kind)
  {
    case GroupMsgView::GroupNull:
      touch(v.gcP(), sizeof(GroupChange));
      break;
    case GroupMsgView::JoinPhaseN:
      touch(v.gcP(), sizeof(GroupChange));
      sink = v.leaseGranted();
      break;
    case GroupMsgView::JoinPhase0:
    {
      touch(v.gcP(), sizeof(GroupChange));
      JoinClusterCfg c;
      if (v.ccfg(&c) == E_OK)
      {
        touchText(c.domainSuffix);
        touchText(c.uidDomain);
      }
      (void)v.forEachCluster([](const JoinClusterInfo &ci) {
        touchText(ci.name);
        touchText(ci.cipherList);
        return E_OK;
      });
      (void)v.forEachNode([](const JNIEntry &e) {
        touch(e.xaddrs, 4 * e.fixed.nXaddrs);
        touchText(e.name);
        return E_OK;
      });
      sink = uint32_t(v.formationTimeDelta().tv_sec);
      break;
    }
    case GroupMsgView::Leave:
    {
      touch(v.gcP(), sizeof(GroupChange));
      sink = uint32_t(v.failedLeaseAge());
      const NodeAddr *n = v.nodesP(&count);
      if (n == nullptr)
        abort();  // cnvmsg checked the list
      touch(n, count * sizeof(NodeAddr));
      break;
    }
    case GroupMsgView::ExpelRequest:
    {
      sink = v.expelGid().formTime + v.expelSeq();
      const NodeAddr *n = v.nodesP(&count);
      if (n == nullptr)
        abort();
      touch(n, count * sizeof(NodeAddr));
      break;
    }
    case GroupMsgView::NodeChange:
    {
      const NodeChangeInfo *n = v.nodeChangesP(&count);
      if (n == nullptr)
        abort();
      touch(n, count * sizeof(NodeChangeInfo));
      break;
    }
    case GroupMsgView::ExpelPrintMsg:
      sink = v.requester().value();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1 || size > (1u << 20))
    return 0;
  int which = data[0] & 0x7F;
  bool swap = (data[0] & 0x80) != 0;
  // An exact-size copy, which the views may convert in place.
  size_t len = size - 1;
  char *msg = static_cast<char *>(malloc(len > 0 ? len : 1));
  if (len > 0)
    memcpy(msg, data + 1, len);
  if (which <= GroupMsgView::ExpelPrintMsg)
    groupMsg(GroupMsgView::Kind(which), msg, len, swap);
  else if (which == 7)
  {
    ProbeMsg m;
    if (decodeProbeMsg(msg, len, swap, &m) == E_OK)
    {
      touchText(m.hostName);
      touchText(m.cluster.name);
      touchText(m.cluster.cipherList);
    }
  }
  else if (which == 8)
  {
    ProbeReply r;
    (void)decodeProbeReply(msg, len, swap, &r);
  }
  free(msg);
  return 0;
}
