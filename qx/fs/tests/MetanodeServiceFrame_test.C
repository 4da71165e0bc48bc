// The metanode service's frame: the answers of requests that reach the
// service through node messaging, and the senders' mapping of a failed or
// panicked metanode to 235.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/classes/qxcomm/tests/qxcTestSupport.h"
#include "qx/fs/FileMsgService.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/metadata/metadataNotSupported.h"
#include "qx/fs/tests/metanodeServiceFrame.h"

namespace mnodeFrameTest {

template <typename T>
std::string bytes(const T &v)
{
  return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

FileKey sampleKey()
{
  FileKey k;
  k.sgUid[0] = 0x01020304;
  k.sgUid[1] = 0x05060708;
  k.inodeNum = 0x1122334455667788ULL;
  k.snapId = 0;
  k.filesetId = 0;
  return k;
}

TEST_F(MetanodeServiceFrame, TheTwentyTypesInTheirOrder)
{
  EXPECT_STREQ(qxcMsgName(MN_SERVICE, mnMsgGetInode), "mnMsgGetInode");
  EXPECT_STREQ(qxcMsgName(MN_SERVICE, mnMsgPutInode), "mnMsgPutInode");
  EXPECT_STREQ(qxcMsgName(MN_SERVICE, mnMsgPushDiskAddrs), "mnMsgPushDiskAddrs");
  EXPECT_STREQ(qxcMsgName(MN_SERVICE, mnMsgRelaySyncMsg), "mnMsgRelaySyncMsg");
  for (int t = 0; t < MN_NTYPES; t++)
    EXPECT_STREQ(qxcMsgName(MN_SERVICE, t), mnMsgName(t)) << t;
}

TEST_F(MetanodeServiceFrame, EveryBadRequestGetsAnErrorReply)
{
  const std::string key = bytes(FileKey(ObjKey{{0x5A5A5A5A, 0x5A5A5A5A, 5, 0}}, 0));
  struct Case
  {
    const char *what;
    int type;
    std::string data;
    Errno want;
  } cases[] = {
    {"type 5 has no handler", mnMsgPushDiskAddrs, key, E_BAD_MSG_TYPE},
    {"type 13 has no handler", mnMsgFindIndBlocksInRange, key, E_BAD_MSG_TYPE},
    {"type 18 has no handler", mnMsgUpdateInodeAndIndBlock, key, E_BAD_MSG_TYPE},
    {"a SAN active map shorter than its record", mnMsgSanActiveMap, key, E_INVAL},
    {"the repair before its handler is installed", mnMsgRepairFile, key, E_METADATA_NOT_SUPPORTED},
    {"a fetch short of its slots", mnMsgGetIndBlock, key, E_INVAL},
    {"a fetch for a file system not known here", mnMsgGetIndBlock, key + std::string(16, '\0'), E_MNODE_REDIRECT},
    {"a batch shorter than its header", mnMsgUpdateDataBlockDiskAddrs, key, E_INVAL},
    {"a paired update a byte short", mnMsgDoubleUpdateDiskAddr, std::string(175, 'D'), E_INVAL},
    {"a relay without its flags", mnMsgRelaySyncMsg, key, E_INVAL},
    {"the times of a file system not known here", mnMsgGetMtime, key, E_MNODE_REDIRECT},
    {"a get 10 bytes short", mnMsgGetInode, key.substr(0, 14), E_INVAL},
    {"a get without data", mnMsgGetInode, "", E_INVAL},
    {"a get for a file system not known here", mnMsgGetInode, key, E_MNODE_REDIRECT},
    {"a key naming no file", mnMsgGetInode, bytes(sampleKey()), E_INVAL},
    {"a put one byte short", mnMsgPutInode, key + std::string(sizeof(Inode96) - 1, 'P'), E_INVAL},
    {"a put for a file system not known here", mnMsgPutInode, key + std::string(sizeof(Inode96), 'P'),
     E_MNODE_REDIRECT},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    link.request(A, MN_SERVICE, MN_VERSION, c.type, c.data);
    SentMsg m = answer(A);
    EXPECT_EQ(m.hdr.msg_type, MSGT_HANDLER_ERROR);
    EXPECT_EQ(code(m), c.want);
  }
}

// A request of a node that failed since it sent it: 248, and no handler
// runs (a handler would answer this key 235).
TEST_F(MetanodeServiceFrame, ARequestOfAFailedNodeIsAnswered248WithoutItsHandler)
{
  const std::string key = bytes(FileKey(ObjKey{{0x5A5A5A5A, 0x5A5A5A5A, 5, 0}}, 0));
  NodeIncarnation inc;
  inc.init(cc, B);
  cc->failureCounts[B.getNodePart()]++;
  for (int type : {mnMsgGetInode, mnMsgPutInode})
  {
    SCOPED_TRACE(type);
    link.request(B, MN_SERVICE, MN_VERSION, type, key + std::string(sizeof(Inode96), 'P'), 7, 0, &inc);
    SentMsg m = answer(B);
    EXPECT_EQ(m.hdr.msg_type, MSGT_HANDLER_ERROR);
    EXPECT_EQ(code(m), 248);
  }
}

// The open-file service's sync request and mapping check: a file system
// this node does not have is a success (the check answers 0: not mapped);
// a short or empty request 22; type 2 has no handler.
TEST_F(MetanodeServiceFrame, TheOpenFileSyncRequestAnswers)
{
  OpenFile::classInit();
  const std::string key = bytes(FileKey(ObjKey{{0x5A5A5A5A, 0x5A5A5A5A, 5, 0}}, 0));
  const int32_t flags = 0;
  struct Case
  {
    const char *what;
    int type;
    std::string data;
    int wantType;
    Errno want;
  } cases[] = {
    {"a file system not known here", fileMsgSyncFile, key + bytes(flags), MSGT_REPLY, E_OK},
    {"without its flags", fileMsgSyncFile, key, MSGT_HANDLER_ERROR, E_INVAL},
    {"the mapping check", fileMsgCheckMapping, key, MSGT_REPLY, E_OK},
    {"a short mapping check", fileMsgCheckMapping, key.substr(0, 23), MSGT_HANDLER_ERROR, E_INVAL},
    {"an empty mapping check", fileMsgCheckMapping, std::string(), MSGT_HANDLER_ERROR, E_INVAL},
    {"an empty sync request", fileMsgSyncFile, std::string(), MSGT_HANDLER_ERROR, E_INVAL},
    {"the third type", 2, key, MSGT_HANDLER_ERROR, E_BAD_MSG_TYPE},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    link.request(A, FileMsgService, 1, c.type, c.data);
    SentMsg m = answer(A);
    EXPECT_EQ(m.hdr.msg_type, c.wantType);
    if (c.want != E_OK)
    {
      EXPECT_EQ(code(m), c.want);
    }
    else if (c.type == fileMsgCheckMapping)
    {
      EXPECT_EQ(m.data, bytes(int32_t{0}));
    }
  }
  // The message ids the tracer names: type x 256 + 15.
  EXPECT_STREQ(qxcMsgName(FileMsgService, fileMsgCheckMapping), "fileMsgCheckMapping");
  EXPECT_STREQ(qxcMsgName(FileMsgService, fileMsgSyncFile), "fileMsgSyncFile");
}

TEST_F(MetanodeServiceFrame, SendersSeeAFailedOrPanickedMetanodeAs235)
{
  FileKey key = sampleKey();
  // No metanode known: nothing sent.
  size_t before = link.count();
  EXPECT_EQ(MNodeMgr::sendSimpleDSMNMsg(cc, NodeAddr(static_cast<int32_t>(MN_NODE_UNKNOWN)),
                                        QXC_SVC(MN_SERVICE, MN_VERSION), mnMsgGetInode, sizeof key, &key),
            E_MNODE_REDIRECT);
  EXPECT_EQ(link.count(), before);

  struct Case
  {
    const char *what;
    Errno answered;  // the metanode's error reply; 0: it replies
    Errno want;
  } cases[] = {
    {"the metanode answers", E_OK, E_OK},
    {"its file system panicked", E_PANIC, E_MNODE_REDIRECT},
    {"not the metanode there", E_MNODE_REDIRECT, E_MNODE_REDIRECT},
    {"any other error comes back", E_INVAL, E_INVAL},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    FakeLink::Peer &p = link.peer(B);
    p.mode = FakeLink::ANSWER;
    const Errno answered = c.answered;
    p.answer = [answered](const SentMsg &, int *type, std::string *data) {
      *type = answered == E_OK ? MSGT_REPLY : MSGT_HANDLER_ERROR;
      *data = answered == E_OK ? std::string(24, 'r') : bytes(answered);
    };
    QxcReply r;
    r.clear();
    EXPECT_EQ(MNodeMgr::sendDSMNMsg(cc, B, QXC_SVC(MN_SERVICE, MN_VERSION), mnMsgPutInode, &r, sizeof key, &key,
                                    0, nullptr),
              c.want);
    SentMsg m = link.sentTo(B).back();
    EXPECT_EQ(m.hdr.service, MN_SERVICE);
    EXPECT_EQ(m.hdr.msg_type, mnMsgPutInode);
    EXPECT_EQ(m.data, bytes(key)) << "an empty second piece is left out";
    qxcFreeReplyData(1, &r);
  }
  FakeLink::Peer &p = link.peer(C);
  p.mode = FakeLink::FAIL;
  p.failWith = E_NODE_FAILED;
  EXPECT_EQ(MNodeMgr::sendSimpleDSMNMsg(cc, C, QXC_SVC(MN_SERVICE, MN_VERSION), mnMsgGetInode, sizeof key, &key),
            E_MNODE_REDIRECT)
    << "a metanode whose node failed";
}

}  // namespace mnodeFrameTest
