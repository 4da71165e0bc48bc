// The traversal's work on one node, without the network: how getWork cuts
// and scales ranges for this node's threads and for remote requesters,
// the completion accounting per parent, returned block ranges, the thread
// limit, the first-error-wins abort and the stripe group's hold on the
// traversal object.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <utility>
#include <vector>

#include "qx/cfgmgr/NodeInfo.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/classes/qxcomm/tests/FakeLink.h"
#include "qx/fs/pit/PitMsgs.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/fs/pit/PitManager.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const NodeAddr me(1), w2(2), w3(3), down4(4);
const int PerBlock = 32;
const int PerIndBlock = 100;

class PitWork : public testing::Test
{
 protected:
  void SetUp() override
  {
    diskTestEnvironment();
    Errno err = E_OK;
    sg = new StripeGroup("fs1", nullptr, &err);
    ASSERT_EQ(err, E_OK);
    sg->myAddr = me;
    sg->panicked = 0;
    cluster = new ClusterConfiguration(0, 100);
    for (const NodeAddr a : {me, w2, w3, down4})
    {
      NodeInfo *p = NodeInfo::create(&err);
      ASSERT_NE(p, nullptr);
      p->naddr = a;
      p->iaddr = IpAddr(inet_addr("10.1.0.1") + htonl(a.value()));
      p->nodeNumber = static_cast<int32_t>(a.value());
      p->status = a == down4 ? NodeInfo::nodeDown : NodeInfo::nodeUp;
      p->hclusterID = cluster->clusterId;
      cluster->insertNodeInfo(p);
    }
    sg->homeClusterP = cluster;
  }
  void TearDown() override
  {
    delete pit;
    sg->homeClusterP = nullptr;
    sg->panicked = 0;
    delete cluster;
    delete sg;
  }

  // A master whose list holds one item per inode file range (snapshot
  // ids 0, 1, ...), maxNodes nodes working.  This node's threads are all
  // running, so that getWork starts none.
  PitManager *makeMaster(const std::vector<std::pair<int32_t, int32_t>> &files, int maxNodes)
  {
    pit = new PitManager(sg);
    SGPoolIdList none;
    // Set up as a worker (no list is read from a file system), then made
    // the master with a list of its own.
    pit->initialize(-1, w2, HiResTime(5, 0), none, none, PitForDebug, PitUnderTraversal, 1, maxNodes, &totals,
                    0xFFFFFFFFu);
    pit->master = me;
    pit->setGeometry(PerBlock, PerIndBlock);
    pit->nodesCompleteP = new NodeAddr[maxNodes];
    root = new PitWorkItem();
    pit->assignedList.enqueue(root);
    int32_t snap = 0;
    for (const auto &f : files)
    {
      auto *p = new PitWorkItem();
      p->startInode = f.first;
      p->endInode = f.second;
      p->snapId = snap++;
      p->parentP = root;
      root->childCount++;
      pit->workList.enqueueTail(p);
      pit->nInodesTotal += f.second - f.first;
    }
    pit->inodeLimit = INT32_MAX;
    pit->nWorkThreads = pit->maxWorkThreads;
    return pit;
  }

  StripeGroup *sg = nullptr;
  ClusterConfiguration *cluster = nullptr;
  PitManager *pit = nullptr;
  PitWorkItem *root = nullptr;
  ErrorDetails totals;
};

TEST(PitThreads, TheLimitFollowsDisksNodesPriorityAndTheFileIdRun)
{
  struct Case
  {
    int priority, disks, nodes, flags, want;
  };
  const Case cases[] = {
      {1, 0, 1, 0, 2},     {1, 1, 4, 0, 2},   {1, 2, 1, 0, 9},  {1, 3, 1, 0, 13},
      {1, 4, 1, 0, 16},    {1, 12, 3, 0, 16}, {1, 6, 3, 0, 9},  {1, 3, 3, 0, 5},
      {1, 2, 3, 0, 3},     {0, 10, 1, 0, 1},  {-3, 10, 1, 0, 1}, {1, 10, 1, PitFileIdRun, 1},
      {5, 100, 2, 0, 16},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(testing::Message() << "priority " << c.priority << " disks " << c.disks << " nodes " << c.nodes);
    EXPECT_EQ(PitManager::computeMaxWorkThreads(c.priority, c.disks, c.nodes, c.flags), c.want);
  }
  // min(16, max(2, 4 * disks / 3 + 1)) for three nodes.
  for (int disks = 0; disks < 20; disks++)
    EXPECT_EQ(PitManager::computeMaxWorkThreads(1, disks, 3, 0), std::min(16, std::max(2, 4 * disks / 3 + 1)));
}

// A remote request takes 16 chunks while 17 or more chunks a node are
// left, 4 from 5 to 16, one below; this node's threads one block.
TEST_F(PitWork, ARemoteRequestIsScaledByWhatIsLeftAndThisNodesThreadsTakeOneBlock)
{
  const int units = 2, nodes = 3;
  const int chunk = units * PerBlock;  // 64 inodes
  const int perRound = chunk * nodes;  // 192
  struct Case
  {
    int rounds, extra, wantChunks;
  };
  const Case cases[] = {{20, 0, 16}, {17, 0, 16}, {16, 191, 4}, {8, 0, 4}, {5, 0, 4}, {4, 191, 1}, {4, 0, 1},
                        {1, 1, 1}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.rounds << " rounds + " << c.extra);
    delete pit;
    const int32_t length = c.rounds * perRound + c.extra;
    makeMaster({{0, length}}, nodes);
    PitWorkItem got;
    ASSERT_EQ(pit->getWork(w2, units, &got), E_OK);
    EXPECT_EQ(got.startInode, 0);
    EXPECT_EQ(got.endInode, c.wantChunks * chunk);
    EXPECT_EQ(got.node, w2);
    EXPECT_EQ(got.snapId, 0);
    EXPECT_EQ(got.startBlock, -1);
    EXPECT_EQ(got.endBlock, -1);
    EXPECT_EQ(got.parentP, nullptr);
    // The piece is the new head, the rest starts at its end, and the
    // parent counts both.
    ASSERT_EQ(pit->workList.length(), 2);
    EXPECT_EQ(pit->workList.headP->node, w2);
    EXPECT_EQ(pit->workList.tailP->startInode, c.wantChunks * chunk);
    EXPECT_EQ(pit->workList.tailP->endInode, length);
    EXPECT_FALSE(pit->workList.tailP->isAssigned());
    EXPECT_EQ(root->childCount, 2);
    // This node's own thread: one block of inodes, whatever is left.
    ASSERT_EQ(pit->getWork(me, 1, &got), E_OK);
    EXPECT_EQ(got.startInode, c.wantChunks * chunk);
    EXPECT_EQ(got.endInode, c.wantChunks * chunk + PerBlock);
    EXPECT_EQ(got.node, me);
  }
}

TEST_F(PitWork, AnItemThatFitsIsGivenWholeAndEachInodeFileInTurn)
{
  makeMaster({{0, 50}, {0, 64}, {0, 10}}, 2);
  PitWorkItem got;
  // 50 inodes fit two units' chunk of 64: given whole, not cut.
  ASSERT_EQ(pit->getWork(w2, 2, &got), E_OK);
  EXPECT_EQ(got.endInode, 50);
  EXPECT_EQ(got.snapId, 0);
  EXPECT_EQ(root->childCount, 3);
  ASSERT_EQ(pit->getWork(w3, 2, &got), E_OK);
  EXPECT_EQ(got.endInode, 64);
  EXPECT_EQ(got.snapId, 1);
  ASSERT_EQ(pit->getWork(me, 1, &got), E_OK);
  EXPECT_EQ(got.snapId, 2);
  EXPECT_EQ(pit->workList.length(), 3);
  // Nothing unassigned: the master has no more work, and notes each
  // requester once.
  EXPECT_EQ(pit->getWork(w2, 2, &got), E_PIT_NO_WORK);
  EXPECT_TRUE(got.isEmpty());
  EXPECT_EQ(got.startBlock, -1);
  EXPECT_EQ(pit->getWork(w2, 2, &got), E_PIT_NO_WORK);
  EXPECT_EQ(pit->getWork(me, 1, &got), E_PIT_NO_WORK);
  EXPECT_EQ(pit->getWork(w3, 2, &got), E_PIT_NO_WORK);
  ASSERT_EQ(pit->nNodesComplete, 2);
  EXPECT_EQ(pit->nodesCompleteP[0], w2);
  EXPECT_EQ(pit->nodesCompleteP[1], me);
}

TEST_F(PitWork, ABlockItemIsCutByIndirectBlocksWithoutScaling)
{
  makeMaster({}, 3);
  auto *b = new PitWorkItem();
  b->startInode = 7;
  b->endInode = 8;
  b->startBlock = 0;
  b->endBlock = 100000;
  b->snapId = 0;
  b->parentP = root;
  root->childCount++;
  pit->workList.enqueue(b);
  PitWorkItem got;
  ASSERT_EQ(pit->getWork(w2, 2, &got), E_OK);
  EXPECT_EQ(got.startInode, 7);
  EXPECT_EQ(got.endInode, 8);
  EXPECT_EQ(got.startBlock, 0);
  EXPECT_EQ(got.endBlock, 2 * PerIndBlock);
  EXPECT_EQ(b->startBlock, 2 * PerIndBlock);
  EXPECT_EQ(root->childCount, 2);
}

// A parent is complete only when its last piece is; a failed piece goes
// back to the list and is handed out again.
TEST_F(PitWork, AParentCompletesOnlyWithItsLastPiece)
{
  makeMaster({{0, 4 * PerBlock}}, 1);
  std::vector<PitWorkItem> pieces(4);
  for (PitWorkItem &p : pieces)
    ASSERT_EQ(pit->getWork(me, 1, &p), E_OK);
  EXPECT_EQ(root->childCount, 4);
  pit->completedWork(pieces[2], E_IO);
  EXPECT_EQ(root->childCount, 4);
  PitWorkItem again;
  ASSERT_EQ(pit->getWork(w2, 1, &again), E_OK);
  EXPECT_EQ(again.startInode, pieces[2].startInode);
  EXPECT_EQ(again.node, w2);
  // A report that matches no member (its node differs) changes nothing.
  pit->completedWork(pieces[2], E_OK);
  EXPECT_EQ(root->childCount, 4);
  for (PitWorkItem *p : {&pieces[0], &pieces[1], &again})
  {
    pit->completedWork(*p, E_OK);
    EXPECT_TRUE(pit->assignedList.contains(root));
  }
  EXPECT_EQ(root->childCount, 1);
  EXPECT_EQ(pit->inodesComp, 3 * PerBlock);
  pit->completedWork(pieces[3], E_OK);
  EXPECT_EQ(root->childCount, 0);
  EXPECT_TRUE(pit->completedList.contains(root));
  EXPECT_TRUE(pit->workList.isEmpty());
  EXPECT_EQ(pit->inodesComp, pit->nInodesTotal);
}

TEST_F(PitWork, AWorkersRequestCompletesItsRangeMergesItsCountsAndGetsMore)
{
  makeMaster({{0, 4 * PerBlock}}, 2);
  pit->startedNodesP = new NodeAddr[1]{w2};
  pit->nStartedNodes = 1;
  PitWorkItem first, next;
  ErrorDetails counts;
  counts.ok = 30;
  counts.total = 32;
  counts.avail = 2;
  pit->handleWorkRequest(w2, 1, PitWorkItem(), PitWorkItem(), E_OK, counts, &first);
  ASSERT_EQ(first.node, w2);
  // Another node's range named by this one is not taken as done.
  PitWorkItem others;
  ASSERT_EQ(pit->getWork(w3, 1, &others), E_OK);
  pit->handleWorkRequest(w2, 1, PitWorkItem(), others, E_OK, ErrorDetails(), &next);
  EXPECT_EQ(pit->inodesComp, 0);
  EXPECT_EQ(pit->workList.headP->node, w2);
  pit->handleWorkRequest(w2, 1, PitWorkItem(), first, E_OK, counts, &next);
  EXPECT_EQ(pit->inodesComp, first.endInode - first.startInode);
  EXPECT_EQ(next.startInode, first.endInode + 2 * PerBlock);
  EXPECT_EQ(totals.ok, 60);
  EXPECT_EQ(totals.total, 64);
  EXPECT_EQ(totals.avail, 4);
  // Counts that would wrap are not merged.
  ErrorDetails huge;
  huge.ok = INT32_MAX;
  pit->handleWorkRequest(w2, 1, PitWorkItem(), PitWorkItem(), E_OK, huge, &next);
  EXPECT_EQ(totals.ok, 60);
  EXPECT_EQ(pit->error, E_OK);
}

TEST_F(PitWork, ARequestFromANodeThatIsNotUpAbortsWith248AndGetsTheEmptyItem)
{
  makeMaster({{0, 1000}}, 2);
  PitWorkItem got;
  got.startInode = 5;
  EXPECT_EQ(pit->getWork(down4, 1, &got), E_PIT_NODE_DOWN);
  EXPECT_TRUE(got.isEmpty());
  EXPECT_EQ(pit->error, E_PIT_NODE_DOWN);
  EXPECT_TRUE(pit->workList.isEmpty());
  EXPECT_EQ(pit->workComp, 1);
  EXPECT_EQ(pit->getWork(w2, 1, &got), E_PIT_NODE_DOWN);
}

TEST_F(PitWork, TheFirstErrorWinsAndANonFatalOneBecomes5)
{
  makeMaster({{0, 1000}}, 1);
  PitWorkItem held;
  ASSERT_EQ(pit->getWork(me, 1, &held), E_OK);
  pit->pitAbort(218);
  EXPECT_EQ(pit->error, E_IO);
  pit->pitAbort(E_NOMEM);
  EXPECT_EQ(pit->error, E_IO);
  // Unassigned work is dropped, the item held stays to be completed.
  ASSERT_EQ(pit->workList.length(), 1);
  EXPECT_EQ(pit->workList.headP->node, me);
  PitWorkItem got;
  EXPECT_EQ(pit->getWork(me, 1, &got), E_IO);
  EXPECT_TRUE(got.isEmpty());
  for (Errno e : {218, 219, 220, 221, 222, 226, 0})
    EXPECT_FALSE(PitManager::isFatalError(e)) << e;
  for (Errno e : {2, 5, 11, 12, 228, 238, 666})
    EXPECT_TRUE(PitManager::isFatalError(e)) << e;
}

TEST_F(PitWork, AbortWithoutAnErrorRecords666AndPanicsTheFileSystem)
{
  makeMaster({{0, 1000}}, 1);
  pit->pitAbort(E_OK);
  EXPECT_EQ(pit->error, E_PIT_PANIC);
  EXPECT_TRUE(sg->isPanicked());
  EXPECT_EQ(sg->panicReason, PitAbortPanicReason);
  PitWorkItem got;
  EXPECT_EQ(pit->getWork(me, 1, &got), E_PIT_PANIC);
}

TEST_F(PitWork, AReturnWithoutBlocksOrThatNoMemberHoldsIsRefused)
{
  makeMaster({{0, 4 * PerBlock}}, 2);
  PitWorkItem held;
  ASSERT_EQ(pit->getWork(w2, 1, &held), E_OK);
  PitWorkItem noBlocks = held;
  noBlocks.startInode = 5;
  EXPECT_EQ(pit->returnWork(noBlocks), E_INVAL);
  PitWorkItem elsewhere = held;
  elsewhere.startInode = 3 * PerBlock;
  elsewhere.endInode = 4 * PerBlock;
  elsewhere.startBlock = 10;
  elsewhere.endBlock = 20;
  EXPECT_EQ(pit->returnWork(elsewhere), E_INVAL);
  PitWorkItem halfRange = held;
  halfRange.startInode = 5;
  halfRange.startBlock = 30;
  halfRange.endBlock = -1;
  EXPECT_EQ(pit->returnWork(halfRange), E_INVAL);
  EXPECT_EQ(pit->workList.length(), 2);
  EXPECT_EQ(pit->workList.headP->startInode, 0);
  EXPECT_EQ(pit->error, E_OK);
}

// The master takes a handed-back file's blocks as a new unassigned block
// item and moves its record of the range past the file; the range's
// report then names the moved range.
TEST_F(PitWork, AReturnedFileBecomesABlockItemAndTheRangeCompletesWithoutIt)
{
  makeMaster({{0, 2 * PerBlock}}, 2);
  PitWorkItem held;
  ASSERT_EQ(pit->getWork(w2, 2, &held), E_OK);
  ASSERT_EQ(held.endInode, 2 * PerBlock);
  PitWorkItem back = held;
  back.startInode = 9;
  back.startBlock = 500;
  back.endBlock = 900;
  ASSERT_EQ(pit->returnWork(back), E_OK);
  // The file's blocks are a new unassigned item at the head, counted by
  // the range's parent; the range itself now starts past the file.
  ASSERT_EQ(pit->workList.length(), 2);
  PitWorkItem *m = pit->workList.tailP;
  EXPECT_EQ(m->startInode, 10);
  EXPECT_EQ(m->node, w2);
  PitWorkItem *b = pit->workList.headP;
  EXPECT_FALSE(b->isAssigned());
  EXPECT_EQ(b->parentP, root);
  EXPECT_EQ(root->childCount, 2);
  PitWorkItem blocks;
  ASSERT_EQ(pit->getWork(w3, 1, &blocks), E_OK);
  EXPECT_EQ(blocks.startInode, 9);
  EXPECT_EQ(blocks.endInode, 10);
  EXPECT_EQ(blocks.startBlock, 500);
  EXPECT_EQ(blocks.endBlock, 500 + PerIndBlock);
  EXPECT_EQ(root->childCount, 3);
  // The report of the range as first given matches nothing; the moved
  // range completes.
  pit->completedWork(held, E_OK);
  EXPECT_EQ(root->childCount, 3);
  PitWorkItem moved = held;
  moved.startInode = 10;
  pit->completedWork(moved, E_OK);
  EXPECT_EQ(root->childCount, 2);
  EXPECT_EQ(pit->workList.length(), 2);
  pit->completedWork(blocks, E_OK);
  EXPECT_EQ(root->childCount, 1);
}

// A worker's thread asks the master only while no other thread of the
// node does; a request that cannot be delivered ends the traversal.
TEST_F(PitWork, AWorkerAsksTheMasterOnceAtATimeAndAFailedRequestAborts)
{
  static bool messaging = false;
  if (!messaging)
  {
    ASSERT_EQ(qxcInitialize(), E_OK);
    messaging = true;
  }
  pit = new PitManager(sg);
  SGPoolIdList none;
  const NodeAddr nowhere(9);
  pit->initialize(-1, nowhere, HiResTime(5, 0), none, none, PitForDebug, PitUnderTraversal, 1, 2, nullptr,
                  0xFFFFFFFFu);
  pit->setGeometry(PerBlock, PerIndBlock);
  pit->nWorkThreads = pit->maxWorkThreads;
  ASSERT_FALSE(pit->isMaster());
  PitWorkItem got;
  pit->queryStart = 1;
  EXPECT_EQ(pit->getWork(me, 1, &got), E_PIT_NO_WORK);
  EXPECT_TRUE(got.isEmpty());
  EXPECT_EQ(pit->error, E_OK);
  pit->queryStart = 0;
  const Errno err = pit->getWork(me, 1, &got);
  EXPECT_NE(err, E_OK);
  EXPECT_NE(err, E_PIT_NO_WORK);
  EXPECT_EQ(pit->error, err);
  EXPECT_TRUE(PitManager::isFatalError(err));
  EXPECT_TRUE(got.isEmpty());
  EXPECT_EQ(pit->queryStart, 0);
}

// A worker's request carries its finished range and its counts; the
// master's answer becomes its work: a parent to report, a copy its threads
// cut into blocks.
TEST_F(PitWork, AWorkersRequestCarriesItsReportAndTheAnswerBecomesItsWork)
{
  static bool messaging = false;
  if (!messaging)
  {
    ASSERT_EQ(qxcInitialize(), E_OK);
    messaging = true;
  }
  FakeLink link;
  link.ccP = cluster;
  link.install();
  PitWorkRequest sent{};
  link.peer(w2).answer = [&sent](const SentMsg &m, int *typeP, std::string *data) {
    if (m.data.size() == sizeof sent)
      memcpy(&sent, m.data.data(), sizeof sent);
    PitWorkItem given;
    given.startInode = 2 * PerBlock;
    given.endInode = 6 * PerBlock;
    given.snapId = 1;
    given.node = me;
    const PitWorkReply reply{pitToWire(given)};
    *typeP = MSGT_REPLY;
    data->assign(reinterpret_cast<const char *>(&reply), sizeof reply);
  };
  pit = new PitManager(sg);
  SGPoolIdList none;
  pit->initialize(-1, w2, HiResTime(5, 0), none, none, PitForDebug, PitUnderTraversal, 1, 2, nullptr, 0xFFFFFFFFu);
  pit->setGeometry(PerBlock, PerIndBlock);
  pit->nWorkThreads = pit->maxWorkThreads;
  auto *done = new PitWorkItem();
  done->startInode = 0;
  done->endInode = 2 * PerBlock;
  done->snapId = 1;
  done->node = me;
  pit->completedList.enqueue(done);
  pit->nodeErrors.ok = 7;
  pit->nodeErrors.total = 7;
  PitWorkItem got;
  ASSERT_EQ(pit->getWork(me, 1, &got), E_OK);
  link.uninstall();
  // The request: this node's units, no returned range, the finished one,
  // the counts (cleared here once sent).
  EXPECT_EQ(sent.units, pit->maxWorkThreads);
  EXPECT_EQ(sent.returned.node, -1);
  EXPECT_EQ(sent.completed.startInode, 0);
  EXPECT_EQ(sent.completed.endInode, 2 * PerBlock);
  EXPECT_EQ(sent.completed.node, static_cast<int32_t>(me.value()));
  EXPECT_EQ(sent.errorDetails[6], 7);
  EXPECT_EQ(pit->nodeErrors.ok, 0);
  EXPECT_TRUE(pit->completedList.isEmpty());
  // The answer: one block for this thread, the rest left to cut, both
  // counted by the parent that will be reported whole.
  EXPECT_EQ(got.startInode, 2 * PerBlock);
  EXPECT_EQ(got.endInode, 3 * PerBlock);
  EXPECT_EQ(got.snapId, 1);
  ASSERT_EQ(pit->assignedList.length(), 1);
  PitWorkItem *parentP = pit->assignedList.headP;
  EXPECT_EQ(parentP->startInode, 2 * PerBlock);
  EXPECT_EQ(parentP->endInode, 6 * PerBlock);
  EXPECT_EQ(parentP->node, me);
  EXPECT_EQ(parentP->childCount, 2);
  pit->completedWork(got, E_OK);
  EXPECT_EQ(parentP->childCount, 1);
  EXPECT_EQ(pit->workComp, 0);
}

TEST_F(PitWork, ASecondTraversalIsRefusedAndTheLastReleaseEndsTheObject)
{
  SGPoolIdList all, none;
  ASSERT_EQ(all.addToList(AllPoolsId), E_OK);
  PitManager *p = nullptr;
  ASSERT_EQ(sg->pitCreate(-1, w2, HiResTime(7, 1), all, none, PitForRestripe, 0x4000, 1, 3, nullptr, &p, 0xFFFFFFFFu),
            E_OK);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->holdCount.load(), 1);
  EXPECT_EQ(p->repairPools.nPools, 1);
  EXPECT_EQ(p->error, E_OK);
  PitManager *q = nullptr;
  EXPECT_EQ(sg->pitCreate(-1, w2, HiResTime(8, 1), all, none, PitForRestripe, 0, 1, 3, nullptr, &q, 0xFFFFFFFFu),
            E_BUSY);
  EXPECT_EQ(q, nullptr);
  EXPECT_EQ(sg->pitContinue(), E_OK);
  PitManager *held = sg->pitAcquire();
  EXPECT_EQ(held, p);
  EXPECT_EQ(p->holdCount.load(), 2);
  p->pitAbort(E_NOMEM);
  EXPECT_EQ(sg->pitContinue(), E_NOMEM);
  sg->pitRelease(held);
  EXPECT_EQ(sg->pitAcquire(), p);
  sg->pitRelease(p);
  sg->pitRelease(p);
  EXPECT_EQ(sg->pitAcquire(), nullptr);
  EXPECT_EQ(sg->pitContinue(), E_PIT_NO_WORK);
  sg->panicked = 1;
  EXPECT_EQ(sg->pitContinue(), E_PIT_PANIC);
}

}  // namespace
