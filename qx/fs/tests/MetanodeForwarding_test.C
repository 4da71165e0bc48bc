// The whole-file operations a node sends to a file's metanode: the
// truncate, clear and remove records as a peer of the other byte order
// sends them, the metanode's refusal of requests that are not those
// records, and the remove's sending half with the network double playing
// the metanode.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/classes/qxcomm/tests/qxcTestSupport.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/MNodeFileOpMsgs.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/tests/metanodeServiceFrame.h"
#include "qx/stripe/StripeGroup.h"

namespace mnodeForwardingTest {

const NodeChar otherOrder = {902, 32, 1, 1, -1};
const NodeChar sameOrder = {902, 32, 0, 1, -1};

template <typename T>
std::string bytes(const T &v, size_t len = sizeof(T))
{
  return std::string(reinterpret_cast<const char *>(&v), len);
}

FileUID sampleId(int32_t ino)
{
  FileUID u;
  u.inodeNum = ino;
  u.gen.set(0x00010002u);
  u.snapId = 0;
  u.filesetId = 3;
  return u;
}

MnRemoveInfo sampleRemove()
{
  MnRemoveInfo r;
  memset(static_cast<void *>(&r), 0, sizeof r);
  r.fsUid[0] = 0x5A5A5A5A;
  r.fsUid[1] = 0x5A5A5A5A;
  r.dirId = FileUIDRpc::of(sampleId(3));
  r.targetId = FileUIDRpc::of(sampleId(77));
  r.context = 2;
  r.smbLockMode = 0;
  r.removeFlags = 0;
  return r;
}

// The records from a peer of the other byte order: every number swapped
// back, the file system id left as bytes, Booleans made 0 or 1.
TEST(MetanodeForwarding, RecordsFromTheOtherByteOrderAreConvertedAndBooleansNormalised)
{
  MnFTruncInfo t;
  memset(static_cast<void *>(&t), 0, sizeof t);
  t.fsUid[0] = 0x01020304;
  t.fileId = FileUIDRpc::of(sampleId(77));
  t.newSize = 0x0102030405060708LL;
  t.expectedSize = 5;
  t.flags = 0x11;
  t.checkSize = 7;
  t.quotaFlags = 0x2;  // root's group exemption, one a caller can have
  t.context = 3;
  MnFTruncInfo w = t;
  cnvMnFTruncInfo(&w);
  std::string msg = bytes(w);
  rpc_mnMsgFTrunc v(&msg[0], static_cast<uint32_t>(msg.size()));
  ASSERT_EQ(v.cnvmsg(&otherOrder), E_OK);
  const MnFTruncInfo got = v.record();
  EXPECT_EQ(got.fsUid[0], 0x01020304u) << "the file system id travels as bytes";
  EXPECT_EQ(got.fileId.inodeNum, 77u);
  EXPECT_EQ(got.fileId.genNum, 0x00010002u);
  EXPECT_EQ(got.fileId.filesetId, 3u);
  EXPECT_EQ(got.newSize, t.newSize);
  EXPECT_EQ(got.flags, 0x11);
  EXPECT_EQ(got.checkSize, 1);
  EXPECT_EQ(got.quotaFlags, 0x2u);
  EXPECT_EQ(got.context, 3);

  MnRemoveInfo r = sampleRemove();
  r.removeFlags = 9;
  r.smbLockMode = 4;
  cnvMnRemoveInfo(&r);
  std::string rm = bytes(r) + std::string("name") + '\0';
  rpc_mnMsgRemoveFile rv(&rm[0], static_cast<uint32_t>(rm.size()));
  ASSERT_EQ(rv.cnvmsg(&otherOrder), E_OK);
  EXPECT_EQ(rv.record().targetId.inodeNum, 77u);
  EXPECT_EQ(rv.record().dirId.inodeNum, 3u);
  EXPECT_EQ(rv.record().smbLockMode, 4);
  EXPECT_EQ(rv.record().removeFlags, 1);
  EXPECT_STREQ(rv.name(), "name");

  FileUID back;
  ASSERT_TRUE(rv.record().targetId.toFileUID(&back));
  EXPECT_TRUE(back == sampleId(77));
  FileUIDRpc wide = FileUIDRpc::of(sampleId(5));
  wide.inodeNum = 1ULL << 32;
  EXPECT_FALSE(wide.toFileUID(&back)) << "an inode number no file has";
}

// A repair request: the head and two lists of 32-bit words.
std::string repairMsg(const std::vector<int32_t> &repair, const std::vector<int32_t> &del, bool swap = false)
{
  auto word = [swap](int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    if (swap)
      u = __builtin_bswap32(u);
    return bytes(u);
  };
  MnRepairHead h;
  memset(static_cast<void *>(&h), 0, sizeof h);
  h.repairFlags = 0x21;
  h.genNum = 0x00010002u;
  h.key = FileKey(ObjKey{{0x5A5A5A5A, 0x5A5A5A5A, 77, 0}}, 3);
  if (swap)
  {
    h.repairFlags = static_cast<int32_t>(__builtin_bswap32(0x21u));
    h.genNum = __builtin_bswap32(h.genNum);
    cnvFileKey(&h.key);
  }
  std::string m = bytes(h) + word(static_cast<int32_t>(repair.size()));
  for (int32_t id : repair)
    m += word(id);
  m += word(static_cast<int32_t>(del.size()));
  for (int32_t id : del)
    m += word(id);
  return m;
}

// The repair request's two pool lists: none at all is the 40-byte
// request; ids from the other byte order are swapped back; an id given
// twice is held once and "all pools" replaces a list; a ninth distinct id
// and counts beyond the data are 22.
TEST(MetanodeForwarding, TheRepairListsAreCheckedAndReadIntoPoolLists)
{
  std::string m = repairMsg({}, {});
  ASSERT_EQ(m.size(), 40u);
  rpc_mnMsgRepairFile v(&m[0], static_cast<uint32_t>(m.size()));
  ASSERT_EQ(v.cnvmsg(&sameOrder), E_OK);
  SGPoolIdList r0, d0;
  EXPECT_EQ(v.repairPools(&r0), E_OK);
  EXPECT_EQ(v.deletePools(&d0), E_OK);
  EXPECT_EQ(r0.nPools, 0);
  EXPECT_EQ(d0.nPools, 0);

  m = repairMsg({1, 65537, 1}, {AllPoolsId, 4}, true);
  rpc_mnMsgRepairFile s(&m[0], static_cast<uint32_t>(m.size()));
  ASSERT_EQ(s.cnvmsg(&otherOrder), E_OK);
  EXPECT_EQ(s.head().repairFlags, 0x21);
  EXPECT_EQ(s.head().genNum, 0x00010002u);
  EXPECT_EQ(s.key().inodeNum, 77u);
  EXPECT_EQ(s.key().filesetId, 3);
  SGPoolIdList r1, d1;
  ASSERT_EQ(s.repairPools(&r1), E_OK);
  ASSERT_EQ(r1.nPools, 2) << "a duplicate once";
  EXPECT_EQ(r1.poolIdsP[0], 1);
  EXPECT_EQ(r1.poolIdsP[1], 65537);
  ASSERT_EQ(s.deletePools(&d1), E_OK);
  ASSERT_EQ(d1.nPools, 1) << "all pools stands alone";
  EXPECT_EQ(d1.poolIdsP[0], AllPoolsId);
  SGPoolIdList r2;
  for (SGPoolId id : {5, 6, AllPoolsId, 7})
    ASSERT_EQ(addPeerPoolId(&r2, id), E_OK);
  ASSERT_EQ(r2.nPools, 1) << "all pools replaces the list, and takes no more";
  EXPECT_EQ(r2.poolIdsP[0], AllPoolsId);

  std::string nine = repairMsg({1, 2, 3, 4, 5, 6, 7, 8, 9}, {});
  rpc_mnMsgRepairFile n(&nine[0], static_cast<uint32_t>(nine.size()));
  ASSERT_EQ(n.cnvmsg(&sameOrder), E_OK);
  SGPoolIdList r9;
  EXPECT_EQ(n.repairPools(&r9), E_INVAL) << "nine distinct ids";
  std::string eight = repairMsg({1, 2, 3, 4, 5, 6, 7, 8, 8, 1}, {});
  rpc_mnMsgRepairFile e(&eight[0], static_cast<uint32_t>(eight.size()));
  ASSERT_EQ(e.cnvmsg(&sameOrder), E_OK);
  SGPoolIdList r8;
  EXPECT_EQ(e.repairPools(&r8), E_OK) << "eight distinct, two of them twice";
  EXPECT_EQ(r8.nPools, 8);

  struct Case
  {
    const char *what;
    std::string data;
  } bad[] = {
    {"39 bytes", repairMsg({}, {}).substr(0, 39)},
    {"a repair count beyond the data", repairMsg({1, 2}, {}).substr(0, 40 + 4)},
    {"a delete count beyond the data", repairMsg({1}, {2, 3}).substr(0, 40 + 4 + 4)},
    {"a negative count", repairMsg({}, {}).replace(32, 4, bytes(int32_t{-1}))},
    {"a count of 2^30", repairMsg({}, {}).replace(32, 4, bytes(int32_t{1 << 30}))},
    {"no room for the second count", repairMsg({7}, {}).substr(0, 40)},
  };
  for (Case &c : bad)
  {
    SCOPED_TRACE(c.what);
    rpc_mnMsgRepairFile b(&c.data[0], static_cast<uint32_t>(c.data.size()));
    EXPECT_EQ(b.cnvmsg(&sameOrder), E_INVAL);
  }
}

// Requests that are not their records, refused with 22 before anything
// is read past them or run; well-formed ones for a file system not known
// here reach their handler and get 235.
using MetanodeForwardingFrame = MetanodeServiceFrame;

TEST_F(MetanodeForwardingFrame, RequestsThatAreNotTheirRecordsGet22)
{
  MnFTruncInfo t;
  memset(static_cast<void *>(&t), 0, sizeof t);
  t.fsUid[0] = t.fsUid[1] = 0x5A5A5A5A;
  t.fileId = FileUIDRpc::of(sampleId(77));
  t.context = 2;
  MnFClearInfo c;
  memset(static_cast<void *>(&c), 0, sizeof c);
  c.fsUid[0] = c.fsUid[1] = 0x5A5A5A5A;
  c.fileId = FileUIDRpc::of(sampleId(77));
  c.context = 2;
  const std::string trunc = bytes(t), clear = bytes(c);
  MnFTruncInfo t0 = t;
  t0.context = 0;
  MnRemoveInfo r = sampleRemove();
  const std::string rm = bytes(r);
  MnRemoveInfo r0 = r;
  r0.context = 0;
  FileUIDRpc wide = FileUIDRpc::of(sampleId(77));
  wide.inodeNum = 1ULL << 40;
  MnFTruncInfo tw = t;
  tw.fileId = wide;
  struct Case
  {
    const char *what;
    int type;
    std::string data;
    Errno want;
  } cases[] = {
    {"a truncate a byte short", mnMsgFTrunc, trunc.substr(0, 63), E_INVAL},
    {"a truncate a byte long", mnMsgFTrunc, trunc + "x", E_INVAL},
    {"a truncate without data", mnMsgFTrunc, "", E_INVAL},
    {"a truncate without a context", mnMsgFTrunc, bytes(t0), E_INVAL},
    {"a truncate of an inode no file has", mnMsgFTrunc, bytes(tw), E_INVAL},
    {"a clear a byte short", mnMsgFClear, clear.substr(0, 63), E_INVAL},
    {"a clear a byte long", mnMsgFClear, clear + "x", E_INVAL},
    {"a remove without a name", mnMsgRemoveFile, rm, E_INVAL},
    {"a remove of an empty name", mnMsgRemoveFile, rm + std::string(1, '\0'), E_INVAL},
    {"a remove whose name has no end", mnMsgRemoveFile, rm + "abc", E_INVAL},
    {"a remove of a 256-byte name", mnMsgRemoveFile, rm + std::string(256, 'n') + '\0', E_INVAL},
    {"a remove without a context", mnMsgRemoveFile, bytes(r0).append("a", 2), E_INVAL},
    {"a truncate for a file system not known here", mnMsgFTrunc, trunc, E_MNODE_REDIRECT},
    {"a clear for a file system not known here", mnMsgFClear, clear, E_MNODE_REDIRECT},
    {"a remove of a 255-byte name for a file system not known here", mnMsgRemoveFile,
     rm + std::string(255, 'n') + '\0', E_MNODE_REDIRECT},
  };
  for (const Case &k : cases)
  {
    SCOPED_TRACE(k.what);
    link.request(A, MN_SERVICE, MN_VERSION, k.type, k.data);
    const SentMsg m = answer(A);
    EXPECT_EQ(m.hdr.msg_type, MSGT_HANDLER_ERROR);
    EXPECT_EQ(code(m), k.want);
  }
}

// The remove sent to the metanode: the record and the name with its zero
// byte as the second piece; the remove's own result comes back inside a
// successful reply with the inode the metanode removed.
TEST_F(MetanodeForwardingFrame, ARemoveTravelsWholeAndItsResultComesBackInTheReply)
{
  Errno err = E_OK;
  alignas(StripeGroup) static char space[sizeof(StripeGroup)];
  auto *sgP = new (space) StripeGroup("fs1", cc, &err);
  ASSERT_EQ(err, E_OK);
  sgP->sgUid.word[0] = 0x0A000001;
  sgP->sgUid.word[1] = 0x11223344;
  sgP->homeClusterP = cc;
  sgP->myAddr = self;
  MnRemoveReply answer = {77, 2, 0};
  link.peer(B).mode = FakeLink::ANSWER;
  link.peer(B).answer = [&answer](const SentMsg &, int *type, std::string *data) {
    *type = MSGT_REPLY;
    *data = bytes(answer);
  };
  setThreadOpContext(2);
  int32_t removed = 0;
  EXPECT_EQ(MNodeMgr::RemoveFile(sgP, B, sampleId(3), sampleId(77), 0, 1, "victim", &removed), 2)
    << "an entry gone at the metanode: its 2 inside the reply";
  EXPECT_EQ(removed, 77);
  std::vector<SentMsg> v = link.sentTo(B);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].hdr.service, MN_SERVICE);
  EXPECT_EQ(v[0].hdr.msg_type, mnMsgRemoveFile);
  ASSERT_EQ(v[0].data.size(), 72u + 7u);
  MnRemoveInfo sent;
  memcpy(static_cast<void *>(&sent), v[0].data.data(), sizeof sent);
  EXPECT_EQ(sent.fsUid[0], 0x0A000001u);
  EXPECT_EQ(sent.targetId.inodeNum, 77u);
  EXPECT_EQ(sent.targetId.genNum, 0x00010002u);
  EXPECT_EQ(sent.dirId.inodeNum, 3u);
  EXPECT_EQ(sent.context, 2);
  EXPECT_EQ(sent.removeFlags, 1);
  EXPECT_EQ(v[0].data.substr(72), std::string("victim") + '\0');

  // A short reply is not believed.
  link.peer(B).answer = [](const SentMsg &, int *type, std::string *data) {
    *type = MSGT_REPLY;
    *data = std::string(15, '\0');
  };
  EXPECT_EQ(MNodeMgr::RemoveFile(sgP, B, sampleId(3), sampleId(77), 0, 0, "victim", &removed), E_INVAL);
  // This node, about to be, or unknown: nothing sent.
  for (NodeAddr to : {self, NodeAddr(static_cast<int32_t>(MN_NODE_LOOPBACK)),
                      NodeAddr(static_cast<int32_t>(MN_NODE_UNKNOWN))})
    EXPECT_EQ(MNodeMgr::RemoveFile(sgP, to, sampleId(3), sampleId(77), 0, 0, "victim", &removed), E_MNODE_REDIRECT);
  // A failed metanode.
  link.peer(C).mode = FakeLink::FAIL;
  link.peer(C).failWith = E_NODE_FAILED;
  EXPECT_EQ(MNodeMgr::RemoveFile(sgP, C, sampleId(3), sampleId(77), 0, 0, "victim", &removed), E_MNODE_REDIRECT);
  EXPECT_EQ(link.sentTo(B).size(), 2u);
  setThreadOpContext(unknownOp);
  sgP->homeClusterP = nullptr;
  sgP->~StripeGroup();
}

// The repair sent to the metanode: the head and both lists in record
// order, the reply's Boolean back; no message to a metanode about to be
// this node or unknown.
TEST_F(MetanodeForwardingFrame, ARepairTravelsWithItsListsAndAnswersWhetherTheFlagsWereRecorded)
{
  SGPoolIdList repair, del;
  ASSERT_EQ(repair.addToList(1), E_OK);
  ASSERT_EQ(repair.addToList(65537), E_OK);
  ASSERT_EQ(del.addToList(AllPoolsId), E_OK);
  const FileKey key(ObjKey{{0x0A000001, 0x11223344, 77, 0}}, 3);
  link.peer(B).mode = FakeLink::ANSWER;
  link.peer(B).answer = [](const SentMsg &, int *type, std::string *data) {
    *type = MSGT_REPLY;
    *data = bytes(int32_t{7});
  };
  unsigned recorded = 0;
  ASSERT_EQ(MNodeMgr::RepairFile(cc, B, repair, del, 0x21, &recorded, key, 0x00010002u), E_OK);
  EXPECT_EQ(recorded, 1u) << "a Boolean";
  std::vector<SentMsg> v = link.sentTo(B);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].hdr.msg_type, mnMsgRepairFile);
  ASSERT_EQ(v[0].data.size(), 32u + 4 + 8 + 4 + 4);
  std::string m = v[0].data;
  rpc_mnMsgRepairFile back(&m[0], static_cast<uint32_t>(m.size()));
  ASSERT_EQ(back.cnvmsg(&sameOrder), E_OK);
  EXPECT_EQ(back.head().repairFlags, 0x21);
  EXPECT_EQ(back.head().genNum, 0x00010002u);
  EXPECT_EQ(back.key().inodeNum, 77u);
  SGPoolIdList r, d;
  ASSERT_EQ(back.repairPools(&r), E_OK);
  ASSERT_EQ(back.deletePools(&d), E_OK);
  EXPECT_EQ(r.nPools, 2);
  ASSERT_EQ(d.nPools, 1);
  EXPECT_EQ(d.poolIdsP[0], AllPoolsId);

  link.peer(B).answer = [](const SentMsg &, int *type, std::string *data) {
    *type = MSGT_REPLY;
    *data = bytes(int32_t{0});
  };
  ASSERT_EQ(MNodeMgr::RepairFile(cc, B, repair, del, 0, &recorded, key, 1), E_OK);
  EXPECT_EQ(recorded, 0u);
  for (uint32_t to : {MN_NODE_LOOPBACK, MN_NODE_UNKNOWN})
    EXPECT_EQ(MNodeMgr::RepairFile(cc, NodeAddr(static_cast<int32_t>(to)), repair, del, 0, &recorded, key, 1),
              E_MNODE_REDIRECT);
  EXPECT_EQ(link.sentTo(B).size(), 2u);
}

}  // namespace mnodeForwardingTest
