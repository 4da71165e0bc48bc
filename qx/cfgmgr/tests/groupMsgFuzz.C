// Fuzz entry of the group protocol messages and the probe: the first byte
// of the input chooses the record (Kind below) and, in its top bit, a
// peer of the other byte order; the rest is the message.  Each is read as
// its handler reads it: its view's cnvmsg, then every accessor, every
// section and entry of a join.  Every step ends in a result, never in a
// read past the message or a crash.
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

// The record the first byte chooses (the corpus keeps these numbers).
enum Kind
{
  GroupNull,      // type 23
  JoinPhase0,     // type 24
  JoinPhaseN,     // type 25
  Leave,          // types 22 and 26
  ExpelRequest,   // type 21
  NodeChange,     // type 27
  ExpelPrintMsg,  // type 30
  Probe,          // type 20
  ProbeReplyMsg,  // its reply
};

void joinPhase0(char *data, size_t len, const NodeChar *ncP)
{
  rpc_ccMsgGroupJoinPhase0 v(data, len);
  if (v.cnvmsg(ncP) != E_OK)
    return;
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
}

// A view with a node list: cnvmsg checked the list, so it is there.
template <class Elem, class View, class Fn> void withList(View v, const NodeChar *ncP, Fn more)
{
  if (v.cnvmsg(ncP) != E_OK)
    return;
  more(v);
  size_t count = 0;
  const Elem *n = v.nodesP(&count);
  if (n == nullptr)
    abort();
  touch(n, count * sizeof(Elem));
}

void probe(char *data, size_t len, const NodeChar *ncP)
{
  rpc_ccMsgProbeCluster v(data, len);
  ProbeMsg m;
  if (v.cnvmsg(ncP) == E_OK && v.read(&m) == E_OK)
  {
    touchText(m.hostName);
    touchText(m.cluster.name);
    touchText(m.cluster.cipherList);
  }
}

void groupMsg(Kind kind, char *data, size_t len, const NodeChar *ncP)
{
  switch (kind)
  {
    case GroupNull:
    {
      rpc_ccMsgGroupNull v(data, len);
      if (v.cnvmsg(ncP) == E_OK)
        touch(v.gcP(), sizeof(GroupChange));
      break;
    }
    case JoinPhaseN:
    {
      rpc_ccMsgGroupJoinPhaseN v(data, len);
      if (v.cnvmsg(ncP) == E_OK)
      {
        touch(v.gcP(), sizeof(GroupChange));
        sink = v.leaseGranted();
      }
      break;
    }
    case JoinPhase0:
      joinPhase0(data, len, ncP);
      break;
    case Leave:
      withList<NodeAddr>(rpc_ccMsgGroupLeave(data, len), ncP, [](const rpc_ccMsgGroupLeave &v) {
        touch(v.gcP(), sizeof(GroupChange));
        sink = uint32_t(v.failedLeaseAge());
      });
      break;
    case ExpelRequest:
      withList<NodeAddr>(rpc_ccMsgExpelRequest(data, len), ncP,
                         [](const rpc_ccMsgExpelRequest &v) { sink = v.gid().formTime + v.seqNo(); });
      break;
    case NodeChange:
      withList<NodeChangeInfo>(rpc_ccMsgNodeChange(data, len), ncP, [](const rpc_ccMsgNodeChange &) {});
      break;
    case ExpelPrintMsg:
    {
      rpc_ccMsgExpelPrintMsg v(data, len);
      if (v.cnvmsg(ncP) == E_OK)
        sink = v.requester().value();
      break;
    }
    case Probe:
      probe(data, len, ncP);
      break;
    case ProbeReplyMsg:
    {
      rpc_ccReplyProbeCluster v(data, len);
      ProbeReply r;
      if (v.cnvmsg(ncP) == E_OK)
        v.read(&r);
      break;
    }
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
  NodeChar nc = {};
  nc.daemonVersion = 902;
  nc.otherByteOrder = swap ? 1 : 0;
  if (which <= ProbeReplyMsg)
    groupMsg(Kind(which), msg, len, &nc);
  free(msg);
  return 0;
}
