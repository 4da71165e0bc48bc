// The fixture of the tests that play a file's metanode and another node
// of the same file in one process: the file opened twice on the fixture's
// disks, once as its active metanode (this node, its real service-7
// handlers run on messaging workers) and once as a node that is not (the
// client halves).  The client's requests go to node A through the network
// double, which hands them to this node's service as requests of node B,
// and the service's answers to B back to the client.
#ifndef QX_FS_METADATA_TESTS_METANODEEXCHANGEFIXTURE_H
#define QX_FS_METADATA_TESTS_METANODEEXCHANGEFIXTURE_H

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/tests/qxcTestSupport.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/IndirectUpdateChain.h"
#include "qx/fs/metadata/tests/blockMapRoadFixture.h"
#include "qx/fs/metadata/tests/metaNodeBeginFault.h"
#include "qx/fs/tests/fakeMetanodeServer.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/lockmgr/ShHash/TokenClientCalls.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "qx/tm/ClientToken.h"
#include "tests/support/Eventually.h"

namespace mnodeExchangeTest {

using namespace blockmaptest;

inline const int kSub = kBlock / 512;

inline StripeGroup *theSg = nullptr;
inline OpenFile *theMetanodeFile = nullptr;

class MetanodeServiceExchange : public BlockMapRoad
{
 protected:
  QxcTestNet net;
  FileMetadata *mn = nullptr;  // the metanode's
  FileMetadata *cl = nullptr;  // the other node's
  SXPtr<ClusterConfiguration> savedCc;
  NodeAddr savedMyAddr;
  int savedMultiNode = 0, savedClusterType = 0, savedNoAtime = 0;
  uint32_t savedDomain = 0;
  uint32_t msgId = 100;
  bool heldUse = false;
  int savedCcUses = 0;
  // Run at the metanode before it serves a request: what happens on the
  // client while its request is under way.
  std::function<void()> meanwhile;

  void SetUp() override
  {
    BlockMapRoad::SetUp();
    if (HasFatalFailure())
      return;
    net.startNet();
    savedCc = d.sg->homeClusterP;
    savedMyAddr = d.sg->myAddr;
    savedMultiNode = multiNode;
    savedClusterType = clusterType;
    savedNoAtime = d.sg->noAtime;
    d.sg->homeClusterP = net.cc;
    savedCcUses = net.cc->ccUseCount;
    net.cc->ccUseCount = savedCcUses + 1;  // the file system's
    d.sg->myAddr = net.self;
    ASSERT_EQ(MNodeMgr::Init(), E_OK);

    // The file at level 1 with one block, opened on both nodes.
    openOnBoth(1, {3000}, kBlock);
    if (HasFatalFailure())
      return;
    OpenFile *mf = mn->ofP.get();

    // A use of the file system held across the test, as a mount holds one:
    // the handlers' uses come and go beside it.
    d.sg->useCount++;
    heldUse = true;
    theSg = d.sg;
    theMetanodeFile = mf;
    MNodeMgr::keyStripeGroupP = [](const FileKey &, StripeGroup **sgPP) {
      theSg->BeginUse();
      *sgPP = theSg;
      return E_OK;
    };
    MNodeMgr::holdKeyFileP = [](const ObjKey &okey, bool create, OpenFile **ofPP) {
      OpenFile *fP = theMetanodeFile;
      if (fP == nullptr || memcmp(&fP->key, &okey, sizeof okey) != 0 || (fP->cached == 0 && !create))
        return false;
      fP->mutex.acquire();
      fP->holdCount++;
      *ofPP = fP;
      return true;
    };
    // The domain is a stand-in: this node is not the designated metanode
    // of the file unless a test says so.
    MNodeMgr::potentialDesignatedP = [](const ObjKey &) { return false; };
    net.link.peer(net.A).answer = [this](const SentMsg &req, int *type, std::string *data) {
      serveAtMetanode(req, type, data);
    };

    fakeServer = FakeMetanodeServer{};
    setTokenClientCalls(&fakeMetanodeServerCalls);
    SharedHashTab::registerCallbacks(objTypeMnode, LkObj::change_token, MNodeToken::token_revoke);
    savedDomain = d.sg->tokenDomainP.stored();
    d.sg->tokenDomainP = reinterpret_cast<TokenClass *>(shSeg()->unpinnedMallocPool.shAlloc(
      64, mdPermanent, muGeneral, nullptr, "test token domain"));
  }

  // The file (level, its inode's first slots, size) opened on both
  // nodes: this node its active metanode, the other node's copy naming
  // node A; the handlers find the metanode's.  ownBlocks: the other
  // node's copy keys its cached indirect blocks apart, as the other node's
  // own table would (else both copies share the metanode's).
  void openOnBoth(int level, const std::vector<int64_t> &slots, int64_t size, bool ownBlocks = false)
  {
    // Both read the inode from disk as one node would.
    multiNode = savedMultiNode;
    clusterType = savedClusterType;
    FileMetadata &m = openFile(level, slots, size);
    FileMetadata &c = reopen();
    mn = &m;
    cl = &c;
    OpenFile *mf = m.ofP.get(), *cf = c.ofP.get();
    cf->key = mf->key;
    if (ownBlocks)
      c.indBlockHashKey1 ^= 0x8000u;
    // The metanode's flush is its workers' to take.
    mf->inodeFlushHolder = 0;
    mf->cached = 1;
    cf->cached = 1;

    // A cluster: the metanode's token in ww here, the client's in ro
    // naming node A, whose requests reach this node as node B's.
    multiNode = 1;
    clusterType = 3;
    mf->mnodeLk.setTokenModes(lm_ww);
    mf->mnodeLk.obj_status = LkObj::valid;
    mf->mnodeLk.mnodeAddr = net.self;
    mf->mnodeLk.mnodeFailCount = -1;
    cf->mnodeLk.setTokenModes(lm_ro);
    cf->mnodeLk.obj_status = LkObj::valid;
    cf->mnodeLk.mnodeAddr = net.A;
    cf->mnodeLk.mnodeFailCount = d.sg->getNodeFailurePlusSGPanicCount(net.A);
    cf->inodeLk.lock_state = 1;  // the caller's inode lock
    ASSERT_EQ(mf->mnodeLk.getMetanodeStatus(d.sg), MN_ACTIVE);
    ASSERT_EQ(cf->mnodeLk.getMetanodeStatus(d.sg), MN_NOT);

    theMetanodeFile = mf;
  }

  void TearDown() override
  {
    MNodeMgr::tokenDestsP = nullptr;
    FileMetadata::batchLogForcedWatchP = nullptr;
    MNodeMgr::keyStripeGroupP = nullptr;
    MNodeMgr::holdKeyFileP = nullptr;
    MNodeMgr::potentialDesignatedP = nullptr;
    MNodeMgr::bindKeyFileP = nullptr;
    clearMetaNodeBeginFault();
    theMetanodeFile = nullptr;
    if (heldUse)
      d.sg->useCount--;
    heldUse = false;
    if (cl != nullptr)
      cl->ofP->inodeLk.lock_state = 0;
    if (savedDomain != 0 || d.sg->tokenDomainP.get() != nullptr)
      d.sg->tokenDomainP.setStored(savedDomain);
    ClientToken::registerLockManagerCalls();
    multiNode = savedMultiNode;
    clusterType = savedClusterType;
    if (d.sg != nullptr)
    {
      d.sg->noAtime = savedNoAtime;
      d.sg->homeClusterP = savedCc;
      d.sg->myAddr = savedMyAddr;
    }
    if (net.cc != nullptr)
      net.cc->ccUseCount = savedCcUses;
    net.stopNet();
    BlockMapRoad::TearDown();
  }

  // Node A: the request handed to this node's service as node B's, and
  // the answer to B handed back.
  void serveAtMetanode(const SentMsg &req, int *type, std::string *data)
  {
    if (meanwhile)
      meanwhile();
    const size_t before = net.link.sentTo(net.B).size();
    // On a thread of its own, as on the metanode's message worker: the
    // handler is not run on the sender's thread, whose locks stay its own.
    const uint32_t id = ++msgId;
    Job worker([&] { net.link.request(net.B, req.hdr.service, req.hdr.version, req.hdr.msg_type, req.data, id); });
    worker.start();
    worker.done.wait();
    std::vector<SentMsg> out;
    EXPECT_TRUE(eventually([&] { return (out = net.link.sentTo(net.B)).size() > before; }));
    if (out.size() <= before)
    {
      *type = MSGT_HANDLER_ERROR;
      *data = std::string(4, '\0');
      return;
    }
    *type = out.back().hdr.msg_type;
    *data = out.back().data;
  }

  enum Takeover
  {
    AT_ONCE,           // the server saw A fail and grants ww at once
    AFTER_RO,          // the server still names A once
    AFTER_FAILED_READ, // the same, and the takeover's inode read fails once
  };
  void takeOverAfterTheMetanodeFailed(Takeover how);

  // The requests the client sent to node A.
  std::vector<SentMsg> toA() { return net.link.sentTo(net.A); }

  static HiResTime at(uint32_t secs) { return HiResTime(secs, 0); }
  static IndirectUpdateChunk *chain(FileMetadata &m)
  {
    SXPtr<IndirectUpdateChunk> head;
    head.setStored(m.indirectUpdateChainP);
    return head.get();
  }
  static fsDiskAddr full(int64_t sector)
  {
    fsDiskAddr a;
    static_cast<RepDiskAddr &>(a) = on1(sector);
    a.nSubblocks = kSub;
    return a;
  }
  static fsDiskAddr lookup(FileMetadata &m, int64_t b)
  {
    fsDiskAddr a;
    EXPECT_EQ(m.retrieveDataBlockDiskAddr(b, nullptr, &a, nullptr, 0), E_OK);
    return a;
  }
};

}  // namespace mnodeExchangeTest

#endif
