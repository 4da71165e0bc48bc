// A local cluster configuration for tests: registered under cluster index
// 0 (so that node addresses print through it), with node records made as
// the node list loader makes them.
#ifndef QX_CFGMGR_TESTS_TESTNODES_H
#define QX_CFGMGR_TESTS_TESTNODES_H

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/tasking/ConfigSettings.h"

struct TestNodeSpec
{
  uint32_t addr;           // the node's address in cluster 0
  const char *ip;          // dotted primary address
  const char *name;        // host name or null
  int number;              // node number
  NodeInfo::NodeStatus status = NodeInfo::nodeUp;
  bool local = true;
  bool manager = false;
  bool quorum = false;
};

class TestCluster
{
 public:
  TestCluster() : cc(new ClusterConfiguration(0, myClusterId)) { ClusterConfiguration::ClusterTablePP[0] = cc; }
  ~TestCluster()
  {
    ClusterConfiguration::ClusterTablePP[0] = nullptr;
    delete cc;
  }
  TestCluster(const TestCluster &) = delete;
  TestCluster &operator=(const TestCluster &) = delete;

  NodeInfo *add(const TestNodeSpec &s, uint64_t clusterId = 0)
  {
    Errno err = E_OK;
    NodeInfo *p = NodeInfo::create(&err);
    EXPECT_NE(p, nullptr);
    p->naddr = NodeAddr(static_cast<int32_t>(s.addr));
    p->iaddr = IpAddr(inet_addr(s.ip));
    EXPECT_EQ(p->setHostName(s.name), E_OK);
    p->nodeNumber = s.number;
    p->status = s.status;
    p->local = s.local;
    p->manager = s.manager;
    p->quorumNode = s.quorum;
    p->hclusterID = clusterId != 0 ? clusterId : cc->clusterId;
    cc->insertNodeInfo(p);
    return p;
  }
  // This node: node index 0, up.
  NodeInfo *addSelf(const char *ip = "10.0.0.1")
  {
    NodeInfo *p = add({0, ip, "self", 1});
    cc->myAddr = NodeAddr(0);
    cc->myNodeInfoP = p;
    return p;
  }

  ClusterConfiguration *cc;
};

// Registers service 1 once per test process.
inline void registerClusterService(ClusterConfiguration *cc)
{
  static bool registered = false;
  if (!registered)
  {
    ASSERT_EQ(cc->init_cc_comm(), E_OK);
    registered = true;
  }
}

// What the daemon's dispatch makes of a message of `type` with `data` from
// `sender` to `service` at `version`: the handler's result, or the
// dispatch's refusal.
inline Errno dispatchServiceMsg(ClusterConfiguration *cc, int service, int version, int type, std::string data,
                                NodeAddr sender)
{
  QxcMsgHeader hdr = {};
  hdr.service = static_cast<decltype(hdr.service)>(service);
  hdr.version = static_cast<decltype(hdr.version)>(version);
  hdr.msg_type = static_cast<decltype(hdr.msg_type)>(type);
  hdr.msg_len = static_cast<uint32_t>(data.size());
  NodeChar nc{902, 32, 0, 1, -1};
  RpcContext ctx = {};
  ctx.msgP = &hdr;
  ctx.sender.addr = sender;
  ctx.ncP = &nc;
  ctx.ccP = cc;
  Errno err = E_OK;
  Errno d = services->handleMsg(&ctx, data.empty() ? nullptr : data.data(), &err);
  return d != E_OK ? d : err;
}

inline NodeAddr naddr(uint32_t v)
{
  return NodeAddr(static_cast<int32_t>(v));
}

#endif
