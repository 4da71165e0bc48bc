// The fsync of one file through the open-file cache with the real lock
// manager: a file not cached, a cached file's lock given back, when the
// other nodes are asked, the relay through the metanode of a file of
// another cluster's file system, and what a send's replies make of the
// result.
#include <vector>

#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/fs/FileFlush.h"
#include "qx/fs/SyncFile.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/tests/openFileBindFixture.h"

namespace {

const ByteRange wholeFile = {0, ~0ull};

class WriteBackSyncFile : public OpenFileBind
{
 public:
  void TearDown() override
  {
    mnodeClientAnswers = {};
    resetMnodeAnswers();
    OpenFileBind::TearDown();
  }
};

TEST_F(WriteBackSyncFile, AFileNotCachedSyncsAsDoneAndACachedFilesLockIsGivenBack)
{
  EXPECT_EQ(PVXSyncFile(&sg, 40, 0, wholeFile), E_OK);
  OpenFile *ofP = bind(41);
  ASSERT_NE(ofP, nullptr);
  // The inode was never read: the flush finds nothing to write.
  for (int options : {0, int(FLUSH_INODE_ONLY), int(FLUSH_SKIP_INODE_IF_SYNCHED)})
  {
    SCOPED_TRACE(options);
    EXPECT_EQ(PVXSyncFile(&sg, 41, options, wholeFile), E_OK);
    EXPECT_TRUE(inodeFree(41)) << "the ro lock of the sync is still held";
  }
  unbind(ofP, false);
}

TEST_F(WriteBackSyncFile, OnlyAWholeFileFsyncWithoutTheXwTokenAsksTheOthers)
{
  struct Case
  {
    const char *what;
    int options;
    ByteRange range;
    int tokenMode;
    bool asks;
  } cases[] = {
    {"fsync of the file under a shared token", 0, wholeFile, lm_ro, true},
    {"fsync of the file with no token", 0, wholeFile, lm_nl, true},
    {"fsync of a range", 0, {0, 4095}, lm_ro, false},
    {"fsync from an offset to the end", 0, {4096, ~0ull}, lm_ro, false},
    {"the xw token: no other node has dirty state", 0, wholeFile, lm_xw, false},
    {"the network file server's inode sync", FLUSH_INODE_ONLY, {0, 0}, lm_ro, false},
    {"a synchronous write", FLUSH_SKIP_INODE_IF_SYNCHED, wholeFile, lm_ro, false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(syncFileAsksOthers(c.options, c.range, c.tokenMode), c.asks);
  }
}

// The metanode of a file of another cluster's file system, as the test
// scripts it.
struct RelayScript
{
  std::vector<Errno> relayAnswers;  // the last repeats
  Errno becomeAnswer = E_OK;
  bool becomeMakesMn = true;
  int relays = 0;
  int becomes = 0;
  int relayedOptions = 0;
  bool isMn = false;
};
RelayScript *scriptP = nullptr;

bool scriptedStatus(const OpenFile *, int mask)
{
  return (mask & (scriptP->isMn ? MN_ACTIVE : MN_NOT)) != 0;
}
Errno scriptedRelay(OpenFile *, int options)
{
  scriptP->relayedOptions = options;
  size_t i = static_cast<size_t>(scriptP->relays++);
  return scriptP->relayAnswers[std::min(i, scriptP->relayAnswers.size() - 1)];
}
Errno scriptedBecome(OpenFile *, int, int)
{
  scriptP->becomes++;
  if (scriptP->becomeAnswer == E_OK && scriptP->becomeMakesMn)
    scriptP->isMn = true;
  return scriptP->becomeAnswer;
}

TEST_F(WriteBackSyncFile, AFileOfAnotherClustersFileSystemIsSyncedThroughItsMetanode)
{
  struct Case
  {
    const char *what;
    RelayScript script;
    Errno expected;
    int relays;
    int becomes;
  } cases[] = {
    {"the metanode asked every holder", {{E_OK}}, E_OK, 1, 0},
    {"the metanode's error", {{E_IO}}, E_IO, 1, 0},
    {"no metanode: this node takes the role and asks itself", {{E_NO_MNODE}}, E_OK, 1, 1},
    {"no metanode, then another one answers", {{E_NO_MNODE, E_OK}, E_OK, false}, E_OK, 2, 1},
    {"the role can't be taken", {{E_NO_MNODE}, E_BUSY}, E_BUSY, 1, 1},
    // The answers come from the network: a metanode that never settles is
    // refused, not asserted.
    {"a metanode that never settles", {{E_NO_MNODE}, E_OK, false}, E_NO_MNODE, 10000, 10000},
    {"this node is the metanode already", {{E_IO}, E_OK, true, 0, 0, 0, true}, E_OK, 0, 0},
  };
  OpenFile *ofP = bind(42);
  ASSERT_NE(ofP, nullptr);
  ccP->clusterIdx = 1;
  mnodeStatusAnswerP = scriptedStatus;
  mnodeClientAnswers.relaySyncMsg = scriptedRelay;
  mnTryToBecomeMnodeAnswerP = scriptedBecome;
  for (Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    scriptP = &c.script;
    EXPECT_EQ(ofP->broadcastSyncMsg(FLUSH_SKIP_INODE_IF_SYNCHED | FLUSH_NO_MNODE_SYNC), c.expected);
    EXPECT_EQ(c.script.relays, c.relays);
    EXPECT_EQ(c.script.becomes, c.becomes);
    if (c.relays > 0)
    {
      EXPECT_EQ(c.script.relayedOptions, FLUSH_SKIP_INODE_IF_SYNCHED | FLUSH_NO_MNODE_SYNC);
    }
  }
  // A file system of this cluster never relays.
  ccP->clusterIdx = 0;
  RelayScript local{{E_IO}};
  scriptP = &local;
  EXPECT_EQ(ofP->broadcastSyncMsg(0), E_OK);
  EXPECT_EQ(local.relays, 0);
  scriptP = nullptr;
  unbind(ofP, false);
}

// A holder that failed (node_failed, 233) is no failure of the sync: the
// fsync of a node whose file's other holder died answered EHOSTDOWN
// although every byte of its own was on the disks.
TEST_F(WriteBackSyncFile, ASendsRepliesGiveTheFirstErrorOrFive)
{
  const int failed = QxcReply::node_failed;
  struct Case
  {
    const char *what;
    int failures;
    std::vector<Errno> errs;
    Errno expected;
    std::vector<int> statuses = {};
  } cases[] = {
    {"every node flushed", 0, {E_OK, E_OK}, E_OK},
    {"the first error a reply carries", 0x10000, {E_OK, 28, 19}, 28},
    {"failures without an error in any reply", 0x10000, {E_OK, E_OK}, E_IO},
    {"a holder that failed", 1, {E_OK, 233}, E_OK, {QxcReply::success, failed}},
    {"a holder that failed and one that refused", 0x10001, {233, 28}, 28, {failed, QxcReply::handler_error}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    std::vector<QxcReply> replies(c.errs.size());
    for (size_t i = 0; i < c.errs.size(); i++)
    {
      replies[i].clear();
      replies[i].err = c.errs[i];
      if (i < c.statuses.size())
        replies[i].status = c.statuses[i];
    }
    EXPECT_EQ(syncRepliesError(c.failures, static_cast<int>(replies.size()), replies.data()), c.expected);
  }
}

}  // namespace
