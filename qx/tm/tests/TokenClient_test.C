// The token client and the revoke workers on a node of a cluster: cached
// files of the lock manager's File class, a token domain whose server is
// node A, and holders B and C, all played by the network double.  The
// acquiring side is driven through the lock manager's own lock calls; the
// holding side gets revoke messages through node messaging, and its revoke
// workers answer them.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qx/classes/qxcomm/tests/qxcTestSupport.h"
#include "qx/lockmgr/BR/BRLock.h"
#include "qx/lockmgr/BR/OpenFileBRT.h"
#include "qx/lockmgr/ShHash/RevokeTab.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/lockmgr/tests/lockMgrTestSupport.h"
#include "qx/pagemgr/tests/FakeSegment.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tm/ClientToken.h"
#include "qx/tm/RevokeReq.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/TokenServer.h"
#include "qx/tm/tmMsgQueue.h"
#include "qx/tm/tmrpc/Copyset.h"
#include "qx/tm/tmrpc/TokenRequest.h"
#include "qx/tm/token/BRTree.h"
#include "qx/tm/token/HolderBitmap.h"
#include "qx/tm/token/PointerArrayAllocator.h"
#include "tests/support/Eventually.h"

namespace {

alignas(StripeGroup) char sgSpace[sizeof(StripeGroup)];

template <class T, class M>
int offsetIn(M T::*member)
{
  alignas(T) static char space[sizeof(T)];
  T *t = reinterpret_cast<T *>(space);
  return static_cast<int>(reinterpret_cast<char *>(&(t->*member)) - space);
}

void registerFileTypes()
{
  static bool done = false;
  if (done)
    return;
  done = true;
  Errno err = E_OK;
  auto reg = [&err](int otype, int offset, int isBR) {
    Errno e = SharedHashTab::registerObjType(objClassFile, otype, offset, isBR);
    if (err == E_OK)
      err = e;
  };
  reg(objTypeInode, offsetIn(&TestFile::inode), 0);
  reg(objTypeMnode, offsetIn(&TestFile::mnode), 0);
  reg(objTypeDMAPI, offsetIn(&TestFile::dmapi), 0);
  reg(objTypeSMBOpen, offsetIn(&TestFile::smbOpen), 0);
  reg(objTypeSMBOpLk, offsetIn(&TestFile::smbOpLk), 0);
  reg(objTypeBR, offsetIn(&TestFile::br), 1);
  reg(objTypeFcntl, offsetIn(&TestFile::fcntl), 1);
  ASSERT_EQ(err, E_OK);
}

// One message the client sent, decoded.
struct Sent
{
  int type;
  Request req;
  std::string extra;  // what follows the request
};

std::string bytes(const void *p, size_t n)
{
  return std::string(static_cast<const char *>(p), n);
}

std::string roWire(int rc, int mode, int kind = RO_KIND_OBJECT)
{
  ReturnableObject ro = {rc, static_cast<int16_t>(mode), static_cast<int16_t>(kind), 0xFFFFFFFFu, 0};
  char buf[RO_WIRE];
  int n = ro.roExport(buf);
  return bytes(buf, static_cast<size_t>(n));
}

// A server's copyset answer naming holders {node, mode, seq}.
struct Holder
{
  NodeAddr node;
  int mode;
  int64_t seq;
};
std::string copysetWire(const std::vector<Holder> &hs)
{
  std::string s = roWire(ST_COPYSET, 0, RO_KIND_COPYSET);
  int32_t n = static_cast<int32_t>(hs.size());
  s += bytes(&n, 4);
  s += std::string(1, '\0');
  for (const Holder &h : hs)
  {
    char e[CS_ENTRY_WIRE] = {};
    int16_t node = static_cast<int16_t>(h.node.value() & 0xFFFF);
    memcpy(e, &node, 2);
    e[2] = static_cast<char>(h.mode);
    memcpy(e + 8, &h.seq, 8);
    s += bytes(e, sizeof e);
  }
  return s;
}

// What a dump prints (on standard output, in a test).
std::string captureDprintf(void (*fn)())
{
  testing::internal::CaptureStdout();
  fn();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

std::string rangeGrant(int mode, ByteRange r)
{
  ReturnableRange rr{};
  rr.head = ReturnableObject{0, static_cast<int16_t>(mode), RO_KIND_RANGE, 0xFFFFFFFFu, 0};
  rr.range = r;
  char buf[RR_WIRE];
  int n = rr.rrExport(buf);
  return bytes(buf, static_cast<size_t>(n));
}

// A server's byte-range copyset: holders {node, mode, seq} over `r`, to be
// revoked in `revokeMode`.
std::string brCopysetWire(const std::vector<Holder> &hs, ByteRange r, int revokeMode)
{
  auto cs = std::make_unique<Copyset>();
  cs->head = ReturnableObject{ST_COPYSET, 0, RO_KIND_BR_COPYSET, 0xFFFFFFFFu, 0};
  cs->csFlag = static_cast<uint8_t>(revokeMode);
  for (const Holder &h : hs)
  {
    cs->csAdd(static_cast<int16_t>(h.node.value() & 0xFFFF));
    CopysetEntry &e = cs->csEntries[cs->csCount - 1];
    e.mode = static_cast<uint8_t>(h.mode);
    e.seqNum = h.seq;
    e.range = r;
  }
  std::string out(static_cast<size_t>(CS_WIRE_HEAD + CS_ENTRY_WIRE * cs->csCount), '\0');
  (void)cs->csExport(out.data());
  return out;
}

// A holder's answer to a range revoke: the range it lowered and its mode.
std::string rangeHolderState(int mode, ByteRange r, int64_t seq)
{
  ReturnableRangeRevoke rrr{};
  rrr.head = ReturnableObject{RO_HOLDER_STATE, static_cast<int16_t>(mode), RO_KIND_RANGE_REVOKE, 0xFFFFFFFFu, 0};
  rrr.range = r;
  rrr.seqNum = seq;
  char buf[RRR_WIRE];
  int n = rrr.rrrExport(buf);
  return bytes(buf, static_cast<size_t>(n));
}

// A holder's answer after giving up: its remaining mode and slot numbers.
std::string holderState(int mode, int64_t seq0)
{
  ReturnableSeq rs{};
  rs.head = ReturnableObject{RO_HOLDER_STATE, static_cast<int16_t>(mode), RO_KIND_SEQ, 0xFFFFFFFFu, 0};
  rs.seqNums[0] = seq0;
  char buf[RS_WIRE];
  int n = rs.rsExport(buf);
  return bytes(buf, static_cast<size_t>(n));
}

class TokenClientTest : public QxcTest
{
 protected:
  void SetUp() override
  {
    fs.create();
    QxcTest::SetUp();
    ClientToken::registerLockManagerCalls();
    tmTablesInit(fs.seg(), &fs.tm(), &fs.tm());
    static bool registered = false;
    if (!registered)
    {
      ASSERT_EQ(tmIpcInit(), E_OK);
      registered = true;
    }
    ASSERT_EQ(tcTableInit(), E_OK);
    registerFileTypes();
    SharedHashTab::registerCallbacks(objTypeInode, LkObj::change_token, nullptr);
    SharedHashTab::registerCallbacks(objTypeMnode, LkObj::change_token, nullptr);
    savedMultiNode = multiNode;
    savedClusterType = clusterType;
    multiNode = 1;
    clusterType = 3;
    shSeg()->acceptingNewSessions = 1;
    ASSERT_EQ(RevokeTab::Initialize(), E_OK);
    ASSERT_EQ(BRL::Initialize(), E_OK);
    ASSERT_EQ(BRLock::brClassInit(), E_OK);
    openFileBRT.brlOf = [](CacheObj *cP) { return &static_cast<TestFile *>(cP)->brl; };
    openFileBRT.dataBytesPerFileBlock = [](CacheObj *cP) {
      return static_cast<TestFile *>(cP)->inode.obj_status == LkObj::valid ? int64_t{4096} : int64_t{-1};
    };
    Errno err = E_OK;
    new (sgSpace) StripeGroup("fs1", cc, &err);
    ASSERT_EQ(err, E_OK);
    sg().useCount = 1;
    uid.word[0] = 0x0100007F;
    uid.word[1] = 0x6F000000u + static_cast<uint32_t>(++uidSeq);
    NodeAddr servers[1] = {A};
    tc = AddNewDomainUid(nullptr, uid, cc, 1, servers);
    ASSERT_NE(tc, nullptr);
    tc->sgP = &sg();
    sg().tokenDomainP = tc;
    resetFileCacheCalls();
    void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(TestTable), mdPermanent, muGeneral, nullptr, "test table");
    ASSERT_NE(p, nullptr);
    table = new (p) TestTable(objClassFile, 1, 64, 32, 0);
    ASSERT_EQ(table->need_token, 1);
    savedPause = tmClientPause;
    pauses = 0;
    tmClientPause = [](const char *) { pauses++; };
    // The server grants whatever is asked unless a test says otherwise.
    link.peer(A).answer = [this](const SentMsg &m, int *type, std::string *data) { serve(m, type, data); };
  }
  void TearDown() override
  {
    // Revoke workers finish their requests before the tables go.
    EXPECT_TRUE(eventually([] {
      for (int t = objTypeInode; t <= objTypeSMBOpLk; t++)
      {
        auto *rtP = static_cast<RevokeTab *>(pendingRevokeTable(t));
        if (rtP != nullptr && (rtP->q.nRevokePending != 0 || rtP->nRevokeWorkers != 0))
          return false;
      }
      return true;
    }));
    table->~TestTable();
    resetOpenFileBRT();
    sg().tokenDomainP = nullptr;
    sg().~StripeGroup();
    tmClientPause = savedPause;
    multiNode = savedMultiNode;
    clusterType = savedClusterType;
    resetFileCacheCalls();
    QxcTest::TearDown();
    fs.destroy();
  }

  static StripeGroup &sg() { return *reinterpret_cast<StripeGroup *>(sgSpace); }
  ObjKey key(uint32_t ino) const { return ObjKey{{uid.word[0], uid.word[1], ino, 0}}; }

  TestFile *heldFile(uint32_t ino)
  {
    CacheObj *cP = nullptr;
    EXPECT_EQ(table->lookupAndHold(&cP, key(ino), &sg(), LO_CREAT), E_OK);
    // As the file cache's fetch leaves it: contents read.
    static_cast<TestFile *>(cP)->inode.obj_status = LkObj::valid;
    cP->mutex.release();
    return static_cast<TestFile *>(cP);
  }
  void release(TestFile *fP)
  {
    ASSERT_EQ(fP->mutex.kAcquire(), E_OK);
    fP->cacheObjReleM();
  }

  // The token server's side: by default every tell is granted in the mode
  // asked; `script` answers instead while it returns true.
  void serve(const SentMsg &m, int *type, std::string *data)
  {
    Sent s;
    s.type = m.hdr.msg_type;
    memcpy(&s.req, m.data.data(), sizeof(Request));
    s.extra = m.data.substr(sizeof(Request));
    {
      std::lock_guard<std::mutex> g(sentMutex);
      toServer.push_back(s);
    }
    *type = MSGT_REPLY;
    if (script && script(s, data))
      return;
    if (s.req.id.tokType == objTypeBR && s.extra.size() >= 32)
    {
      // A byte-range grant: the desired range.
      ByteRange des;
      memcpy(&des, s.extra.data() + 16, sizeof des);
      *data = rangeGrant(s.req.mode, des);
      return;
    }
    *data = roWire(0, s.req.mode);
  }
  std::vector<Sent> serverMsgs()
  {
    std::lock_guard<std::mutex> g(sentMutex);
    return toServer;
  }
  int countType(int type)
  {
    int n = 0;
    for (const Sent &s : serverMsgs())
      if (s.type == type)
        n++;
    return n;
  }
  // Forgets what was sent to the server so far.
  void clearSent()
  {
    std::lock_guard<std::mutex> g(sentMutex);
    toServer.clear();
  }
  // The server's first tell names node B as the one holder, in xw.
  void scriptHolderBInXw()
  {
    script = [this](const Sent &s, std::string *data) {
      if (s.type == tmMsgTellAcquire1)
      {
        *data = copysetWire({{B, lm_xw, 5}});
        return true;
      }
      return false;
    };
  }

  // Locks the file's inode in `mode` through the lock manager: the token
  // is acquired when the held one does not cover the lock.
  Errno lock(TestFile *fP, int mode)
  {
    int got = lm_nl;
    return fP->inode.change_lock_pelix(fP, lm_nl, mode, &got, 0, 0);
  }

  // A revoke message from `from` for the file's inode token: entries for
  // the holders {node, mode, seq}.
  std::string revokeMsg(uint32_t ino, NodeAddr from, int wanted, const std::vector<Holder> &hs, uint32_t flags = 0)
  {
    Request r{};
    memcpy(r.domain, uid.word, 8);
    r.id.key = key(ino);
    tokenFamily(objTypeInode, &r.id.majType, &r.id.minType);
    r.id.tokType = objTypeInode;
    r.mode = static_cast<int16_t>(wanted);
    r.node = static_cast<int16_t>(from.value() & 0xFFFF);
    r.flags = flags;
    r.count = static_cast<int32_t>(hs.size());
    char buf[sizeof(Request)];
    (void)requestEncode(r, buf);
    std::string s = bytes(buf, sizeof buf);
    for (const Holder &h : hs)
    {
      revokeEntry e{};
      e.node = static_cast<int16_t>(h.node.value() & 0xFFFF);
      e.mode = static_cast<uint8_t>(h.mode);
      e.seqNum = h.seq;
      char eb[sizeof(revokeEntry)];
      (void)revokeEntryEncode(e, eb);
      s += bytes(eb, sizeof eb);
    }
    return s;
  }
  // A revoke message from `from` arrives.  Node messaging hands it to a
  // handler on the thread it arrived on, and renames that thread: it is
  // delivered from a thread of its own so that the test's thread keeps
  // its identity (the writer of its exclusive locks).
  void revoke(NodeAddr from, const std::string &msg, uint32_t msgId, int type = tmMsgRevoke)
  {
    struct Job
    {
      FakeLink *link;
      NodeAddr from;
      std::string msg;
      uint32_t msgId;
      int type;
      std::atomic<bool> done{false};
    };
    auto *j = new Job{&link, from, msg, msgId, type};
    Thread *thP = newThread(
      113,  // "Test thread"
      [](void *p) {
        auto *jp = static_cast<Job *>(p);
        jp->link->request(jp->from, TM_SERVICE, TM_VERSION, jp->type, jp->msg, jp->msgId);
        jp->done = true;
      },
      j);
    ASSERT_NE(thP, nullptr);
    ASSERT_TRUE(eventually([j] { return j->done.load(); }));
    delete j;
  }
  // The answers node `to` got (replies only).
  std::vector<std::string> answersTo(NodeAddr to)
  {
    std::vector<std::string> out;
    for (const SentMsg &m : link.sentTo(to))
      if (MSGT_IS_REPLY(m.hdr.msg_type))
        out.push_back(m.data);
    return out;
  }
  // A byte-range revoke from `from` of the file's range token: one entry
  // for this node with its grant's number.
  std::string rangeRevokeMsg(uint32_t ino, NodeAddr from, int wanted, ByteRange required, ByteRange desired,
                             int64_t seq, uint32_t flags = 0)
  {
    RangeRequest r{};
    memcpy(r.request.domain, uid.word, 8);
    r.request.id.key = key(ino);
    tokenFamily(objTypeBR, &r.request.id.majType, &r.request.id.minType);
    r.request.id.tokType = objTypeBR;
    r.request.mode = static_cast<int16_t>(wanted);
    r.request.node = static_cast<int16_t>(from.value() & 0xFFFF);
    r.request.flags = flags;
    r.request.count = 1;
    r.range = required;
    r.desRange = desired;
    char buf[sizeof(RangeRequest)];
    (void)rangeRequestEncode(r, buf);
    std::string s = bytes(buf, sizeof buf);
    revokeEntry e{};
    e.node = static_cast<int16_t>(self.value() & 0xFFFF);
    e.mode = br_xw;
    e.seqNum = seq;
    char eb[sizeof(revokeEntry)];
    (void)revokeEntryEncode(e, eb);
    return s + bytes(eb, sizeof eb);
  }
  // The file's byte-range lock over `r` in `mode`, taken by the calling
  // thread: 0 and *lockPP, or the lock path's error.
  Errno brLock(TestFile *f, ByteRange r, int mode, BRLock **lockPP, int brFlags = 0)
  {
    f->brl.InitBRL(f, tc);
    return f->brl.brLock(r, mode, lockPP, brFlags, 0, nullptr);
  }
  // This node's ranges of the file's range token: "start-end:mode ...".
  std::string ranges(TestFile *f)
  {
    std::string out;
    EXPECT_EQ(f->mutex.kAcquire(), E_OK);
    BRTree *tP = f->br.treeP.get();
    if (tP != nullptr && tP->root() != tP->nil())
      for (BRTreeNode *nP = tP->btMinimum(tP->root()); nP != nullptr && nP != tP->nil(); nP = tP->btSuccessor(nP))
        out += std::to_string(nP->btnStart) + "-" + (nP->btnEnd == BR_INF ? "inf" : std::to_string(nP->btnEnd)) +
               ":" + BRLock::lockModeToString(nP->btnGetMode(tc->getnodeid())) + " ";
    f->mutex.release();
    return out;
  }
  static RevokeTab *inodeRevokes() { return static_cast<RevokeTab *>(pendingRevokeTable(objTypeInode)); }

  FakeSegment fs;
  TokenClass *tc = nullptr;
  DiskUID uid;
  static inline int uidSeq = 0;
  TestTable *table = nullptr;
  int savedMultiNode = 0;
  int savedClusterType = 0;
  void (*savedPause)(const char *) = nullptr;
  static inline std::atomic<int> pauses{0};
  std::function<bool(const Sent &, std::string *)> script;
  std::mutex sentMutex;
  std::vector<Sent> toServer;
};

// ---- acquiring

TEST_F(TokenClientTest, AGrantIsCachedAndACoveredModeSendsNothing)
{
  TestFile *f = heldFile(1);
  ASSERT_EQ(lock(f, lm_xw), E_OK);
  EXPECT_EQ(f->inode.token.mode, lm_xw);
  EXPECT_EQ(f->inode.token.state, STABLE);
  ASSERT_EQ(countType(tmMsgTellAcquire1), 1);
  Sent s = serverMsgs()[0];
  EXPECT_EQ(s.req.mode, lm_xw);
  EXPECT_EQ(s.req.id.tokType, objTypeInode);
  EXPECT_EQ(s.req.node, static_cast<int16_t>(self.value()));
  EXPECT_EQ(s.req.seqNum, f->inode.token.seqNo);
  EXPECT_TRUE(s.req.id.key == key(1));
  f->inode.unlock_pelix(f, lm_xw);
  // ro is covered by xw: no second message.
  ASSERT_EQ(lock(f, lm_ro), E_OK);
  EXPECT_EQ(serverMsgs().size(), 1u);
  f->inode.unlock_pelix(f, lm_ro);
  release(f);
}

TEST_F(TokenClientTest, ASecondAcquireWhileOneIsInFlightIsBusy)
{
  TestFile *f = heldFile(2);
  ASSERT_EQ(f->mutex.kAcquire(), E_OK);
  f->inode.token.state = ACQUIRING;
  int got = lm_nl;
  EXPECT_EQ(f->inode.token.ctAcquire(f, lm_ro, &got, 0, nullptr), E_BUSY);
  f->inode.token.state = STABLE;
  f->mutex.release();
  EXPECT_EQ(serverMsgs().size(), 0u);
  release(f);
}

TEST_F(TokenClientTest, ACopysetIsRevokedWithOneMessageAndTheAnswersRideOnTheSecondTell)
{
  script = [this](const Sent &s, std::string *data) {
    if (s.type == tmMsgTellAcquire1)
    {
      *data = copysetWire({{B, lm_xw, 5}, {C, lm_ro, 9}});
      return true;
    }
    return false;
  };
  link.peer(B).answer = [](const SentMsg &, int *type, std::string *data) {
    *type = MSGT_REPLY;
    *data = holderState(lm_nl, 6);
  };
  link.peer(C).answer = [](const SentMsg &, int *type, std::string *data) {
    *type = MSGT_REPLY;
    *data = holderState(lm_nl, 10);
  };
  TestFile *f = heldFile(3);
  ASSERT_EQ(lock(f, lm_xw), E_OK);
  EXPECT_EQ(f->inode.token.mode, lm_xw);
  // One revoke, to both holders, carrying each holder's own number.
  std::vector<SentMsg> toB = link.sentTo(B);
  ASSERT_EQ(toB.size(), 1u);
  EXPECT_EQ(toB[0].hdr.msg_type, tmMsgRevoke);
  Request rv;
  memcpy(&rv, toB[0].data.data(), sizeof rv);
  EXPECT_EQ(rv.count, 2);
  EXPECT_EQ(rv.mode, lm_xw);
  revokeEntry e0, e1;
  memcpy(&e0, toB[0].data.data() + sizeof(Request), sizeof e0);
  memcpy(&e1, toB[0].data.data() + sizeof(Request) + sizeof(revokeEntry), sizeof e1);
  EXPECT_EQ(e0.node, static_cast<int16_t>(B.value()));
  EXPECT_EQ(e0.seqNum, 5);
  EXPECT_EQ(e1.node, static_cast<int16_t>(C.value()));
  EXPECT_EQ(e1.seqNum, 9);
  EXPECT_EQ(link.sentTo(C).size(), 1u);
  // The second tell carries the holders' answers.
  std::vector<Sent> v = serverMsgs();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1].type, tmMsgTellAcquire2);
  EXPECT_EQ(v[1].req.flags & CTM_A_SECOND_TELL_REQUEST, CTM_A_SECOND_TELL_REQUEST);
  EXPECT_EQ(v[1].req.seqNum, v[0].req.seqNum);
  auto csr = std::make_unique<CopysetRevoke>();
  int used = 0;
  ASSERT_EQ(csr->csrImport(v[1].extra.data(), static_cast<int>(v[1].extra.size()), &myNodeChar, &used), E_OK);
  ASSERT_EQ(csr->csCount, 2);
  EXPECT_EQ(csr->csrEntries[0].mode, lm_nl);
  EXPECT_EQ(csr->csrEntries[0].seqNums[0], 6);
  EXPECT_EQ(csr->csrEntries[1].seqNums[0], 10);
  f->inode.unlock_pelix(f, lm_xw);
  release(f);
}

// What the acquire does with a holder's answer to the revoke.
TEST_F(TokenClientTest, HolderAnswersDecideTheAcquire)
{
  struct Case
  {
    const char *name;
    std::vector<int32_t> holderAnswers;  // one per revoke pass
    Errno result;
    int resets;
    int firstTells;
  };
  const Case cases[] = {
    {"busy holder: one reset, 16", {E_BUSY}, E_BUSY, 1, 1},
    {"revoke already running there: a first request again", {302, 0}, E_OK, 0, 2},
    {"holder without the file system: holds nothing", {2}, E_OK, 0, 1},
    {"holder gone: given up", {82}, E_OK, 0, 1},
    {"smb conflict: reset, 708", {708}, 708, 1, 1},
    {"access refused: reset, 13", {13}, 13, 1, 1},
  };
  uint32_t ino = 10;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    clearSent();
    scriptHolderBInXw();
    auto answers = std::make_shared<std::vector<int32_t>>(c.holderAnswers);
    auto next = std::make_shared<size_t>(0);
    link.peer(B).answer = [answers, next](const SentMsg &, int *type, std::string *data) {
      *type = MSGT_REPLY;
      int32_t a = *next < answers->size() ? (*answers)[(*next)++] : 0;
      if (a == 0)
        *data = holderState(lm_nl, 6);
      else
        *data = roWire(a, 0, RO_KIND_SEQ);
    };
    TestFile *f = heldFile(++ino);
    Errno err = lock(f, lm_xw);
    EXPECT_EQ(err, c.result);
    EXPECT_EQ(countType(tmMsgTellReset), c.resets);
    EXPECT_EQ(countType(tmMsgTellAcquire1), c.firstTells);
    EXPECT_EQ(f->inode.token.state, STABLE);
    EXPECT_EQ(f->inode.token.mode, c.result == E_OK ? lm_xw : lm_nl);
    if (err == E_OK)
      f->inode.unlock_pelix(f, lm_xw);
    release(f);
  }
}

// A query (FOPEN_QUERY, the kind in the top byte) asks the holders and
// takes nothing: answered no, the server forgets the request and no
// second request asks for a mode the holders kept; answered yes, 16.
TEST_F(TokenClientTest, AQueryAsksTheHoldersAndTakesNothing)
{
  struct Case
  {
    const char *name;
    int tmFlags;
    int32_t holderAnswer;  // 0: the holder keeps xw
    Errno result;
    int resets;
    int secondTells;
  };
  const Case cases[] = {
    {"map query, not in use: answered", 0x2041000, 0, E_QUERY_ANSWERED, 1, 0},
    {"open query, not in use: answered", 0x1041000, 0, E_QUERY_ANSWERED, 1, 0},
    {"map query, in use: 16", 0x2041000, E_BUSY, E_BUSY, 1, 0},
    {"a metanode acquire goes on to the second request", TM_METANODE_ACQUIRE, 0, E_OK, 0, 1},
  };
  uint32_t ino = 80;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    clearSent();
    scriptHolderBInXw();
    const int32_t answer = c.holderAnswer;
    link.peer(B).answer = [answer](const SentMsg &, int *type, std::string *data) {
      *type = MSGT_REPLY;
      *data = answer == 0 ? holderState(lm_xw, 6) : roWire(answer, 0, RO_KIND_SEQ);
    };
    TestFile *f = heldFile(++ino);
    ASSERT_EQ(f->mutex.kAcquire(), E_OK);
    int got = -1;
    EXPECT_EQ(f->mnode.token.ctAcquire(f, lm_xw, &got, c.tmFlags, nullptr), c.result);
    EXPECT_EQ(f->mnode.token.state, STABLE);
    EXPECT_EQ(countType(tmMsgTellReset), c.resets);
    EXPECT_EQ(countType(tmMsgTellAcquire2), c.secondTells);
    if (c.result != E_OK)
    {
      EXPECT_EQ(f->mnode.token.mode, lm_nl);
    }
    f->mnode.token.ctSetMode(lm_nl);
    f->mutex.release();
    release(f);
  }
}

TEST_F(TokenClientTest, RepeatedRevokePassesArePacedAfterTheTenth)
{
  // The holder cannot use its file system (5) for 13 passes, then gives up.
  script = [this](const Sent &, std::string *data) {
    *data = copysetWire({{B, lm_xw, 5}});
    return true;
  };
  auto passes = std::make_shared<int>(0);
  link.peer(B).answer = [this, passes](const SentMsg &, int *type, std::string *data) {
    *type = MSGT_REPLY;
    if (++*passes < 14)
      *data = roWire(5, 0, RO_KIND_SEQ);
    else
    {
      *data = holderState(lm_nl, 6);
      script = nullptr;
    }
  };
  TestFile *f = heldFile(30);
  ASSERT_EQ(lock(f, lm_xw), E_OK);
  EXPECT_EQ(*passes, 14);
  // 15 requests: after each of the first ten passes the next request goes
  // at once, after passes 11 to 14 it waits first.
  EXPECT_EQ(countType(tmMsgTellAcquire1) + countType(tmMsgTellAcquire2), 15);
  EXPECT_EQ(pauses.load(), 4);
  f->inode.unlock_pelix(f, lm_xw);
  release(f);
}

TEST_F(TokenClientTest, AFailedReleaseStillEndsWithNoToken)
{
  TestFile *f = heldFile(40);
  ASSERT_EQ(lock(f, lm_ro), E_OK);
  f->inode.unlock_pelix(f, lm_ro);
  script = [](const Sent &s, std::string *data) {
    if (s.type == tmMsgTellRelease)
    {
      *data = roWire(5, 0);
      return true;
    }
    return false;
  };
  ASSERT_EQ(f->mutex.kAcquire(), E_OK);
  int got = -1;
  EXPECT_EQ(f->inode.token.ctAcquire(f, lm_nl, &got, TM_RELEASE, nullptr), E_OK);
  EXPECT_EQ(got, lm_nl);
  EXPECT_EQ(f->inode.token.mode, lm_nl);
  EXPECT_EQ(f->inode.token.state, STABLE);
  // The failed release was followed by a reset.
  EXPECT_EQ(countType(tmMsgTellRelease), 1);
  EXPECT_EQ(countType(tmMsgTellReset), 1);
  // A release of a token already at nl sends nothing.
  size_t before = serverMsgs().size();
  EXPECT_EQ(f->inode.token.ctAcquire(f, lm_nl, &got, TM_RELEASE, nullptr), E_OK);
  EXPECT_EQ(serverMsgs().size(), before);
  // As the lock manager's token change records it.
  f->inode.setTokenModes(lm_nl);
  f->mutex.release();
  release(f);
}

// ---- the metanode token

// What the token client reported to the file's metanode token.
struct MnodeReport
{
  int granted;
  uint32_t named;
};
std::vector<MnodeReport> mnodeReports;

// The designated-metanode check asks the server even for a held ww, and
// marks the file's inode token while it runs: granted, the inode token is
// at least ro; an xw revoke of the inode token meanwhile (which clears
// the mark) or the server's no gives 235 without a reset.  The mark ends
// with the acquire.
TEST_F(TokenClientTest, ADesignatedMetanodeCheckAsksTheServerWithTheInodeTokenMarked)
{
  struct Case
  {
    const char *name;
    int16_t serverRc;
    bool inodeRevokedMeanwhile;
    Errno result;
    int inodeAfter;
  };
  const Case cases[] = {
    {"granted", 0, false, E_OK, lm_ro},
    {"the server says no", 235, false, 235, lm_nl},
    {"an xw revoke of the inode token meanwhile", 0, true, 235, lm_nl},
  };
  uint32_t ino = 80;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    clearSent();
    TestFile *f = heldFile(++ino);
    bool markedAtTheServer = false;
    script = [&](const Sent &s, std::string *data) {
      if (s.type != tmMsgTellAcquire1)
        return false;
      markedAtTheServer = (f->inode.token.flags & ClientToken::CTF_DMNODE_CHECK) != 0;
      if (c.inodeRevokedMeanwhile)
        f->inode.token.flags &= static_cast<uint8_t>(~ClientToken::CTF_DMNODE_CHECK);
      ReturnableObject ro = {c.serverRc, static_cast<int16_t>(lm_ww), RO_KIND_OBJECT, 0xFFFFFFFFu, 0};
      char buf[RO_WIRE];
      *data = bytes(buf, static_cast<size_t>(ro.roExport(buf)));
      return true;
    };
    ASSERT_EQ(f->mutex.kAcquire(), E_OK);
    f->mnode.token.ctSetMode(lm_ww);  // held already: asked all the same
    int got = -1;
    EXPECT_EQ(f->mnode.token.ctAcquire(f, lm_ww, &got, static_cast<int>(TM_METANODE_ACQUIRE) | CTM_A_DESIGNATED_MNODE_CHECK, nullptr),
              c.result);
    ASSERT_EQ(countType(tmMsgTellAcquire1), 1);
    EXPECT_EQ(serverMsgs()[0].req.flags & 0x801000u, 0x801000u);
    EXPECT_TRUE(markedAtTheServer);
    EXPECT_EQ(f->inode.token.flags & ClientToken::CTF_DMNODE_CHECK, 0) << "the mark ends with the acquire";
    EXPECT_EQ(countType(tmMsgTellReset), 0);
    EXPECT_EQ(f->inode.token.mode, c.inodeAfter);
    EXPECT_EQ(f->inode.eff_token_mode, c.inodeAfter);
    f->mnode.token.ctSetMode(lm_nl);
    f->inode.token.ctSetMode(lm_nl);
    f->inode.setTokenModes(lm_nl);
    f->mutex.release();
    release(f);
  }
  script = nullptr;
}

TEST_F(TokenClientTest, AMetanodeAcquireReportsTheGrantAndTheNamedMetanodeOfTheCluster)
{
  struct Restore
  {
    ~Restore() { ctSetMnodeModeAddr = nullptr; }
  } restore;
  ctSetMnodeModeAddr = [](CacheObj *, int granted, NodeAddr named) {
    mnodeReports.push_back(MnodeReport{granted, named.value()});
  };
  struct Case
  {
    const char *name;
    int grant;
    uint32_t named;  // in the server's reply
    Errno result;
    int resets;
    int tokenAfter;
  };
  const Case cases[] = {
    {"ww granted: this node keeps the role", lm_ww, 0xFFFFFFFFu, E_OK, 0, lm_ww},
    {"ro granted naming node B", lm_ro, 2, E_OK, 0, lm_ro},
    {"a node outside the cluster's list is refused", lm_ro, 0x777, E_INVAL, 1, lm_nl},
    {"a reserved address is refused", lm_ro, 0xFFFFFFFDu, E_INVAL, 1, lm_nl},
  };
  uint32_t ino = 60;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    mnodeReports.clear();
    clearSent();
    script = [c](const Sent &s, std::string *data) {
      if (s.type != tmMsgTellAcquire1)
        return false;
      ReturnableObject ro = {0, static_cast<int16_t>(c.grant), RO_KIND_OBJECT, c.named, 0};
      char buf[RO_WIRE];
      *data = bytes(buf, static_cast<size_t>(ro.roExport(buf)));
      return true;
    };
    TestFile *f = heldFile(++ino);
    ASSERT_EQ(f->mutex.kAcquire(), E_OK);
    int got = -1;
    EXPECT_EQ(f->mnode.token.ctAcquire(f, lm_ww, &got, TM_METANODE_ACQUIRE, nullptr), c.result);
    EXPECT_EQ(f->mnode.token.mode, c.tokenAfter);
    EXPECT_EQ(f->mnode.token.state, STABLE);
    EXPECT_EQ(countType(tmMsgTellReset), c.resets);
    ASSERT_EQ(mnodeReports.size(), c.result == E_OK ? 1u : 0u);
    if (c.result == E_OK)
    {
      EXPECT_EQ(got, c.grant);
      EXPECT_EQ(mnodeReports[0].granted, c.grant);
      EXPECT_EQ(mnodeReports[0].named, c.named);
    }
    // A held mode that covers the request asks no server and names nobody.
    if (c.result == E_OK)
    {
      size_t before = serverMsgs().size();
      mnodeReports.clear();
      EXPECT_EQ(f->mnode.token.ctAcquire(f, c.grant, &got, TM_METANODE_ACQUIRE, nullptr), E_OK);
      EXPECT_EQ(serverMsgs().size(), before);
      ASSERT_EQ(mnodeReports.size(), 1u);
      EXPECT_EQ(mnodeReports[0].named, 0xFFFFFFFFu);
    }
    f->mnode.token.ctSetMode(lm_nl);
    f->mutex.release();
    release(f);
  }
  // Another token's acquire reports nothing.
  mnodeReports.clear();
  script = nullptr;
  TestFile *f = heldFile(70);
  ASSERT_EQ(lock(f, lm_ro), E_OK);
  f->inode.unlock_pelix(f, lm_ro);
  EXPECT_TRUE(mnodeReports.empty());
  release(f);
}

TEST_F(TokenClientTest, TheLastHoldOfAFileGivesItsTokensBackUnlessTheFileSystemPanicked)
{
  for (bool panicked : {false, true})
  {
    SCOPED_TRACE(panicked ? "panicked" : "in use");
    uint32_t ino = panicked ? 43 : 42;
    TestFile *f = heldFile(ino);
    ASSERT_EQ(lock(f, lm_wf), E_OK);
    f->inode.unlock_pelix(f, lm_wf);
    size_t before = serverMsgs().size();
    sg().panicked = panicked ? 1 : 0;
    release(f);
    sg().panicked = 0;
    std::vector<Sent> v = serverMsgs();
    if (panicked)
      EXPECT_EQ(v.size(), before);
    else
    {
      // One multi-release of row 1 (every token of the file).
      ASSERT_EQ(v.size(), before + 1);
      EXPECT_EQ(v.back().type, tmMsgTellAcquire1);
      EXPECT_EQ(v.back().req.flags, CTM_A_MULTIRELEASE | 1u << 24);
      EXPECT_EQ(v.back().req.mode, lm_nl);
      EXPECT_TRUE(v.back().req.id.key == key(ino));
    }
    // Forgotten either way: the next use asks the server again.
    TestFile *g = heldFile(ino);
    EXPECT_EQ(g->inode.token.mode, lm_nl);
    release(g);
  }
}

TEST_F(TokenClientTest, AStaleSequenceNumberIsRefreshedAndAskedAgain)
{
  auto first = std::make_shared<bool>(true);
  script = [first](const Sent &, std::string *data) {
    if (*first)
    {
      *first = false;
      *data = roWire(242, 0);
      return true;
    }
    return false;
  };
  TestFile *f = heldFile(41);
  ASSERT_EQ(lock(f, lm_ro), E_OK);
  std::vector<Sent> v = serverMsgs();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1].req.seqNum, v[0].req.seqNum + 1);
  EXPECT_EQ(pauses.load(), 0);
  f->inode.unlock_pelix(f, lm_ro);
  release(f);
}

// ---- holding: revokes from other nodes

TEST_F(TokenClientTest, ARevokeWaitsForTheLocalLockAndLowersToTheStrongestChoice)
{
  TestFile *f = heldFile(50);
  ASSERT_EQ(lock(f, lm_xw), E_OK);
  int64_t seq = f->inode.token.seqNo;
  // B wants ro; this node's xw lock blocks the lowering.
  revoke(B, revokeMsg(50, B, lm_ro, {{self, lm_xw, seq}}), 501);
  ASSERT_TRUE(eventually([] { return inodeRevokes()->q.nRevokeWaiting == 1; }));
  EXPECT_EQ(f->inode.revokeReq != 0, true);
  EXPECT_TRUE(answersTo(B).empty());
  f->inode.unlock_pelix(f, lm_xw);
  // Requeued and done: xw lowered to rs+wa, which does not conflict with
  // ro (the file is still held here, so the token is not dropped).
  ASSERT_TRUE(eventually([this] { return !answersTo(B).empty(); }));
  std::string a = answersTo(B)[0];
  ReturnableSeq rs{};
  int used = 0;
  ASSERT_EQ(rs.rsImport(a.data(), static_cast<int>(a.size()), &myNodeChar, &used), E_OK);
  EXPECT_EQ(rs.head.roRC, RO_HOLDER_STATE);
  EXPECT_EQ(rs.head.mode, lm_rs_wa);
  EXPECT_EQ(f->inode.token.mode, lm_rs_wa);
  EXPECT_EQ(f->inode.eff_token_mode, lm_rs_wa);
  ASSERT_TRUE(eventually([] { return inodeRevokes()->q.nRevokePending == 0; }));
  EXPECT_EQ(f->inode.lock_flags & (lfRevokePending | lfRevokeProcessing), 0);
  release(f);
}

TEST_F(TokenClientTest, AnXwRevokeLowersAnIdleReaderToNothing)
{
  TestFile *f = heldFile(51);
  ASSERT_EQ(lock(f, lm_ro), E_OK);
  f->inode.unlock_pelix(f, lm_ro);
  int64_t seq = f->inode.token.seqNo;
  revoke(B, revokeMsg(51, B, lm_xw, {{self, lm_ro, seq}}), 502);
  ASSERT_TRUE(eventually([this] { return !answersTo(B).empty(); }));
  ReturnableSeq rs{};
  int used = 0;
  std::string a = answersTo(B)[0];
  ASSERT_EQ(rs.rsImport(a.data(), static_cast<int>(a.size()), &myNodeChar, &used), E_OK);
  EXPECT_EQ(rs.head.roRC, RO_HOLDER_STATE);
  // No Inode choice below ro leaves room for an xw: nl.
  EXPECT_EQ(rs.head.mode, lm_nl);
  EXPECT_EQ(f->inode.token.mode, lm_nl);
  release(f);
}

TEST_F(TokenClientTest, AWaLockBlocksARfRevokeAndTheSixteenthWaitLowersTheKernelMode)
{
  TestFile *f = heldFile(52);
  ASSERT_EQ(lock(f, lm_wa), E_OK);
  ASSERT_EQ(f->inode.eff_token_mode, lm_wa);
  int64_t seq = f->inode.token.seqNo;
  revoke(B, revokeMsg(52, B, lm_rf, {{self, lm_wa, seq}}), 503);
  ASSERT_TRUE(eventually([] { return inodeRevokes()->q.nRevokeWaiting == 1; }));
  // Each ro lock taken and dropped beside the wa lock hands the revoke
  // back; it waits again.
  for (int i = 2; i <= 16; i++)
  {
    SCOPED_TRACE(i);
    EXPECT_EQ(f->inode.vfs_token_mode, lm_wa);
    ASSERT_EQ(lock(f, lm_ro), E_OK);
    f->inode.unlock_pelix(f, lm_ro);
    ASSERT_TRUE(eventually([] { return inodeRevokes()->q.nRevokeWaiting == 1; }));
    ASSERT_TRUE(eventually([f] { return f->inode.revokeReq != 0; }));
  }
  EXPECT_EQ(f->inode.vfs_token_mode, lm_rf_wo);
  EXPECT_EQ(f->inode.eff_token_mode, lm_wa);
  f->inode.unlock_pelix(f, lm_wa);
  ASSERT_TRUE(eventually([this] { return !answersTo(B).empty(); }));
  EXPECT_EQ(f->inode.token.mode, lm_rf_wo);
  EXPECT_EQ(f->inode.vfs_token_mode, lm_rf_wo);
  release(f);
}

TEST_F(TokenClientTest, ASecondRevokeOfTheSameObjectIsAnswered302)
{
  TestFile *f = heldFile(53);
  ASSERT_EQ(lock(f, lm_xw), E_OK);
  int64_t seq = f->inode.token.seqNo;
  revoke(B, revokeMsg(53, B, lm_ro, {{self, lm_xw, seq}}), 504);
  ASSERT_TRUE(eventually([] { return inodeRevokes()->q.nRevokeWaiting == 1; }));
  revoke(C, revokeMsg(53, C, lm_ro, {{self, lm_xw, seq}}), 505);
  ASSERT_TRUE(eventually([this] { return !answersTo(C).empty(); }));
  int32_t code = 0;
  memcpy(&code, answersTo(C)[0].data(), 4);
  EXPECT_EQ(code, 302);
  f->inode.unlock_pelix(f, lm_xw);
  ASSERT_TRUE(eventually([this] { return !answersTo(B).empty(); }));
  release(f);
}

TEST_F(TokenClientTest, RevokesThatNameNoGrantOfThisNodeAreRefused)
{
  TestFile *f = heldFile(54);
  ASSERT_EQ(lock(f, lm_xw), E_OK);
  // Entries for other nodes only, and a message with no entry and number 0.
  revoke(B, revokeMsg(54, B, lm_ro, {{C, lm_xw, 4}}), 506);
  revoke(C, revokeMsg(54, C, lm_ro, {}), 507);
  ASSERT_TRUE(eventually([this] { return !answersTo(B).empty() && !answersTo(C).empty(); }));
  for (NodeAddr n : {B, C})
  {
    ReturnableObject ro{};
    int used = 0;
    std::string a = answersTo(n)[0];
    ASSERT_EQ(ro.roImport(a.data(), static_cast<int>(a.size()), &myNodeChar, &used), E_OK);
    EXPECT_EQ(ro.roRC, E_INVAL);
  }
  EXPECT_EQ(tc->tcClientStats.badRevokes, 2u);
  EXPECT_EQ(f->inode.token.mode, lm_xw);
  // A revoke for a file system without a domain here: 2.
  std::string other = revokeMsg(54, B, lm_ro, {{self, lm_xw, 1}});
  other[0] ^= 0x55;
  other[8] ^= 0x55;
  revoke(B, other, 508);
  ASSERT_TRUE(eventually([this] { return answersTo(B).size() == 2; }));
  ReturnableObject ro{};
  int used = 0;
  std::string a = answersTo(B)[1];
  ASSERT_EQ(ro.roImport(a.data(), static_cast<int>(a.size()), &myNodeChar, &used), E_OK);
  EXPECT_EQ(ro.roRC, 2);
  f->inode.unlock_pelix(f, lm_xw);
  release(f);
}

// Revokes asking for a mode the token's type cannot be lowered for are
// answered 22 before anything is queued: nl, SMB modes and unnamed or
// out-of-range values for the locked Inode token, and a lock mode for an
// SMB open token.  The token and its lock stay as they were.
TEST_F(TokenClientTest, RevokesOfAModeTheTokenTypeCannotTakeAreRefused)
{
  TestFile *f = heldFile(56);
  ASSERT_EQ(lock(f, lm_xw), E_OK);
  int64_t seq = f->inode.token.seqNo;
  std::string smbOpenRo = revokeMsg(56, B, lm_ro, {{self, lm_xw, seq}});
  smbOpenRo[8 + offsetof(TokenID_t, tokType)] = objTypeSMBOpen;
  const struct
  {
    const char *what;
    std::string msg;
  } cases[] = {
      {"nl", revokeMsg(56, B, lm_nl, {{self, lm_xw, seq}})},
      {"SMB share bit alone", revokeMsg(56, B, lm_smb, {{self, lm_xw, seq}})},
      {"SMB all rights", revokeMsg(56, B, 0x7F, {{self, lm_xw, seq}})},
      {"unnamed mode", revokeMsg(56, B, 0x3E, {{self, lm_xw, seq}})},
      {"above the SMB modes", revokeMsg(56, B, 0x100, {{self, lm_xw, seq}})},
      {"negative", revokeMsg(56, B, -1, {{self, lm_xw, seq}})},
      {"lx", revokeMsg(56, B, lm_lx, {{self, lm_xw, seq}})},
      {"lock mode for an SMB open token", smbOpenRo},
  };
  uint64_t bad = tmBadRequests;
  uint32_t msgId = 520;
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    size_t before = answersTo(B).size();
    revoke(B, c.msg, ++msgId);
    ASSERT_TRUE(eventually([&] { return answersTo(B).size() > before; }));
    ReturnableObject ro{};
    int used = 0;
    std::string a = answersTo(B).back();
    ASSERT_EQ(ro.roImport(a.data(), static_cast<int>(a.size()), &myNodeChar, &used), E_OK);
    EXPECT_EQ(ro.roRC, E_INVAL);
  }
  EXPECT_EQ(tmBadRequests, bad + std::size(cases));
  EXPECT_EQ(inodeRevokes()->q.nRevokePending, 0);
  EXPECT_EQ(f->inode.lock_flags & (lfRevokePending | lfRevokeProcessing), 0);
  EXPECT_EQ(f->inode.revokeReq, 0u);
  EXPECT_EQ(f->inode.token.mode, lm_xw);
  EXPECT_EQ(f->inode.eff_token_mode, lm_xw);
  // A mode it can take still works: ro waits for the xw lock.
  revoke(B, revokeMsg(56, B, lm_ro, {{self, lm_xw, seq}}), ++msgId);
  ASSERT_TRUE(eventually([] { return inodeRevokes()->q.nRevokeWaiting == 1; }));
  f->inode.unlock_pelix(f, lm_xw);
  ASSERT_TRUE(eventually([&] { return answersTo(B).size() == std::size(cases) + 1; }));
  EXPECT_EQ(f->inode.token.mode, lm_rs_wa);
  release(f);
}

// An SMB revoke waits, as any other, for local holders that the lowered
// token would not cover, and is carried out once they are gone.
TEST_F(TokenClientTest, AnSmbRevokeWaitsForTheLocalHolders)
{
  TestFile *f = heldFile(57);
  auto *smbRevokes = static_cast<RevokeTab *>(pendingRevokeTable(objTypeSMBOpen));
  ASSERT_NE(smbRevokes, nullptr);
  // The node holds every SMB right, and a local holder the nl token left
  // after the revoke would not cover.
  ASSERT_EQ(f->mutex.kAcquire(), E_OK);
  f->smbOpen.obj_status = LkObj::valid;
  f->smbOpen.token.mode = 0x7F;
  f->smbOpen.token.seqNo = 9;
  f->smbOpen.setTokenModes(0x7F);
  f->smbOpen.lock_state += lsRoInc;
  f->mutex.release();
  std::string msg = revokeMsg(57, B, 0x7F, {{self, 0x7F, 9}});
  msg[8 + offsetof(TokenID_t, tokType)] = objTypeSMBOpen;
  revoke(B, msg, 540);
  ASSERT_TRUE(eventually([&] { return smbRevokes->q.nRevokeWaiting == 1; }));
  EXPECT_TRUE(answersTo(B).empty());
  EXPECT_EQ(f->smbOpen.eff_token_mode, 0x7F);
  // The holder goes: the revoke runs and the token is given up.
  ASSERT_EQ(f->mutex.kAcquire(), E_OK);
  f->smbOpen.lock_state -= lsRoInc;
  f->smbOpen.LockWakeup();
  f->mutex.release();
  ASSERT_TRUE(eventually([this] { return !answersTo(B).empty(); }));
  ASSERT_TRUE(eventually([&] { return smbRevokes->q.nRevokePending == 0; }));
  EXPECT_EQ(f->smbOpen.eff_token_mode, lm_nl);
  release(f);
}

TEST_F(TokenClientTest, ARevokeOfAGrantStillBeingAcquiredWaitsForIt)
{
  TestFile *f = heldFile(55);
  ASSERT_EQ(lock(f, lm_ro), E_OK);
  f->inode.unlock_pelix(f, lm_ro);
  // The server answers the upgrade only after a revoke of the new grant
  // has arrived: that revoke must wait for the acquire to finish.
  std::atomic<bool> revokeSent{false};
  script = [this, &revokeSent](const Sent &s, std::string *data) {
    if (s.type == tmMsgTellAcquire1 && s.req.mode == lm_xw && !revokeSent)
    {
      revokeSent = true;
      revoke(B, revokeMsg(55, B, lm_ro, {{self, lm_xw, s.req.seqNum}}),
                   509);
      EXPECT_TRUE(eventually([] { return inodeRevokes()->q.nRevokeWaiting == 1; }));
    }
    return false;
  };
  ASSERT_EQ(lock(f, lm_xw), E_OK);
  EXPECT_TRUE(revokeSent);
  f->inode.unlock_pelix(f, lm_xw);
  ASSERT_TRUE(eventually([this] { return !answersTo(B).empty(); }));
  EXPECT_EQ(f->inode.token.mode, lm_rs_wa);
  release(f);
}


// ---- byte-range tokens

TEST_F(TokenClientTest, TheRangeCacheTestFollowsTheTree)
{
  TestFile *f = heldFile(200);
  ASSERT_EQ(f->mutex.kAcquire(), E_OK);
  int16_t me = tc->getnodeid();
  EXPECT_EQ(IsRangeCached(nullptr, me, ByteRange{0, 0}, br_ro), 0);
  BRTree *tP = new (1) BRTree(1);
  ASSERT_NE(tP, nullptr);
  f->br.treeP = tP;
  int32_t n = 0;
  ASSERT_EQ(tP->btInsertRange(0, 0, br_ro, me, &n), E_OK);
  ASSERT_EQ(tP->btInsertRange(100, 104, br_ro, me, &n), E_OK);
  ASSERT_EQ(tP->btInsertRange(105, 110, br_ro, me, &n), E_OK);
  ASSERT_EQ(tP->btInsertRange(200, 204, br_ro, me, &n), E_OK);
  ASSERT_EQ(tP->btInsertRange(206, 210, br_ro, me, &n), E_OK);
  struct Case
  {
    ByteRange r;
    int mode;
    int cached;
  } const cases[] = {
    {{0, 0}, br_ro, 1},       // a range ending at byte 0
    {{100, 110}, br_ro, 1},   // two neighbouring ranges
    {{200, 210}, br_ro, 0},   // a hole at 205
    {{100, 110}, br_xw, 0},   // held only ro
    {{300, 310}, br_ro, 0},   // nothing there
  };
  for (const Case &c : cases)
    EXPECT_EQ(IsRangeCached(tP, me, c.r, c.mode), c.cached) << c.r.start << "-" << c.r.end << " " << c.mode;
  // The token's test: bad modes and ranges are refused; a share-exclusive
  // test needs ranges granted for share-exclusive requests.
  EXPECT_EQ(f->br.crtTestRange(f, ByteRange{0, 0}, 4), E_INVAL);
  EXPECT_EQ(f->br.crtTestRange(f, ByteRange{10, 9}, br_ro), E_INVAL);
  EXPECT_EQ(f->br.crtTestRange(f, ByteRange{100, 110}, br_ro), E_OK);
  EXPECT_EQ(f->br.crtTestRange(f, ByteRange{100, 110}, br_sx), E_RANGE_NOT_CACHED);
  f->br.flags |= ClientToken::CTF_SHARE_EXCL;
  EXPECT_EQ(f->br.crtTestRange(f, ByteRange{100, 110}, br_sx), E_OK);
  EXPECT_EQ(f->br.crtTestRange(f, ByteRange{100, 110}, br_ro), E_RANGE_NOT_CACHED);
  f->br.flags = 0;
  // The acquire refuses what it cannot send.
  int got = 0;
  EXPECT_EQ(f->br.crtAcquire(f, 4, &got, 0, ByteRange{0, 1}, ByteRange{0, 1}, nullptr, nullptr, 0, nullptr), E_INVAL);
  EXPECT_EQ(f->br.crtAcquire(f, br_ro, &got, 0, ByteRange{0, 10}, ByteRange{5, 10}, nullptr, nullptr, 0, nullptr),
            E_INVAL);
  EXPECT_EQ(f->br.crtAcquire(f, br_ro, &got, TM_RELEASE, ByteRange{0, 1}, ByteRange{0, 1}, nullptr, nullptr, 0,
                             nullptr),
            E_INVAL);
  f->mutex.release();
  EXPECT_EQ(serverMsgs().size(), 0u);
  release(f);
}

TEST_F(TokenClientTest, ALockFetchesItsStretchedRangeOnceAndReadsAskForTheWholeFile)
{
  TestFile *f = heldFile(201);
  BRLock *l = nullptr;
  ASSERT_EQ(brLock(f, ByteRange{5000, 6000}, br_xw, &l), E_OK);
  ASSERT_EQ(countType(tmMsgBRTellAcquire1), 1);
  Sent s = serverMsgs()[0];
  RangeRequest rr;
  memcpy(&rr, &s.req, sizeof(Request));
  memcpy(&rr.range, s.extra.data(), 32);
  EXPECT_EQ(rr.range.start, 4096u);
  EXPECT_EQ(rr.range.end, 8191u);
  EXPECT_EQ(rr.desRange.start, 4096u);
  EXPECT_EQ(rr.desRange.end, 8191u);
  EXPECT_EQ(s.req.mode, br_xw);
  EXPECT_EQ(s.req.seqNum, f->br.seqNo);
  EXPECT_EQ(ranges(f), "4096-8191:xw ");
  f->brl.brUnlock(ByteRange{5000, 6000}, br_xw, l);
  // Inside the cached range: no message.
  ASSERT_EQ(brLock(f, ByteRange{4096, 4200}, br_ro, &l), E_OK);
  f->brl.brUnlock(ByteRange{4096, 4200}, br_ro, l);
  EXPECT_EQ(serverMsgs().size(), 1u);
  // A read elsewhere asks for the whole file.
  ASSERT_EQ(brLock(f, ByteRange{20000, 20001}, br_ro, &l), E_OK);
  ASSERT_EQ(serverMsgs().size(), 2u);
  memcpy(&rr.range, serverMsgs()[1].extra.data(), 32);
  EXPECT_EQ(rr.range.start, 16384u);
  EXPECT_EQ(rr.desRange.start, 0u);
  EXPECT_EQ(rr.desRange.end, BR_INF);
  f->brl.brUnlock(ByteRange{20000, 20001}, br_ro, l);
  // Giving back a range not held sends nothing; a held one is told.
  ASSERT_EQ(f->mutex.kAcquire(), E_OK);
  int got = 0;
  EXPECT_EQ(f->br.crtAcquire(f, br_nl, &got, TM_RELEASE, ByteRange{0, 4095}, ByteRange{0, 4095}, nullptr, nullptr, 0,
                             nullptr),
            E_OK);
  f->mutex.release();
  EXPECT_EQ(countType(tmMsgBRTellRelease), 1);
  EXPECT_EQ(ranges(f), "4096-8191:xw 8192-inf:ro ");
  release(f);
}

TEST_F(TokenClientTest, AShareExclusiveAcquireIsMarkedAndKeptApart)
{
  TestFile *f = heldFile(202);
  BRLock *a = nullptr, *b = nullptr;
  ASSERT_EQ(brLock(f, ByteRange{0, 100}, br_sx, &a), E_OK);
  ASSERT_EQ(countType(tmMsgBRTellAcquire1), 1);
  EXPECT_EQ(serverMsgs()[0].req.mode, br_ro);
  EXPECT_EQ(serverMsgs()[0].req.flags & CTM_A_BR_SHARE_EXCL, CTM_A_BR_SHARE_EXCL);
  EXPECT_NE(f->br.flags & ClientToken::CTF_SHARE_EXCL, 0);
  // Two sx locks coexist; an ro lock anywhere conflicts with them.
  ASSERT_EQ(brLock(f, ByteRange{0, 100}, br_sx, &b), E_OK);
  BRLock *c = nullptr;
  EXPECT_EQ(brLock(f, ByteRange{900000, 900001}, br_ro, &c, BRF_NO_CONFLICT_WAIT | BRF_NO_TOKEN_CHECK), E_WOULDBLOCK);
  f->brl.brUnlock(ByteRange{0, 100}, br_sx, b);
  f->brl.brUnlock(ByteRange{0, 100}, br_sx, a);
  ASSERT_EQ(f->mutex.kAcquire(), E_OK);
  EXPECT_EQ(f->br.crtTestRange(f, ByteRange{0, 100}, br_ro), E_RANGE_NOT_CACHED);
  f->mutex.release();
  release(f);
}

TEST_F(TokenClientTest, ARangeCopysetIsRevokedAndWhatEachHolderGaveUpRidesOnTheSecondTell)
{
  struct Case
  {
    const char *name;
    std::string answer;  // the holder's
    Errno result;
    int resets;
    ByteRange entryRange;
    int entryMode;
    int entryNode;  // -1: dropped
  };
  const Case cases[] = {
    {"gave up the range", rangeHolderState(br_nl, ByteRange{8192, 12287}, 7), E_OK, 0, {8192, 12287}, br_nl, 2},
    {"no file system there", roWire(2, 0), E_OK, 0, {0, BR_INF}, br_nl, 2},
    {"busy: a reset, then 16", roWire(E_BUSY, 0), E_BUSY, 1, {0, 0}, 0, -1},
  };
  uint32_t ino = 210;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    clearSent();
    script = [this](const Sent &s, std::string *data) {
      if (s.type == tmMsgBRTellAcquire1)
      {
        *data = brCopysetWire({{B, br_ro, 5}}, ByteRange{8192, 12287}, br_xw);
        return true;
      }
      return false;
    };
    std::string answer = c.answer;
    link.peer(B).answer = [answer](const SentMsg &, int *type, std::string *data) {
      *type = MSGT_REPLY;
      *data = answer;
    };
    TestFile *f = heldFile(++ino);
    BRLock *l = nullptr;
    Errno err = brLock(f, ByteRange{8192, 12287}, br_xw, &l);
    EXPECT_EQ(err, c.result);
    EXPECT_EQ(countType(tmMsgBRTellReset), c.resets);
    std::vector<SentMsg> toB = link.sentTo(B);
    ASSERT_FALSE(toB.empty());
    EXPECT_EQ(toB.back().hdr.msg_type, tmMsgBRRevoke);
    if (err == E_OK)
    {
      std::vector<Sent> v = serverMsgs();
      ASSERT_EQ(v.size(), 2u);
      EXPECT_EQ(v[1].type, tmMsgBRTellAcquire2);
      auto cs = std::make_unique<Copyset>();
      int used = 0;
      std::string tail = v[1].extra.substr(sizeof(RangeRequest) - sizeof(Request));
      ASSERT_EQ(cs->csImport(tail.data(), static_cast<int>(tail.size()), &myNodeChar, &used), E_OK);
      ASSERT_EQ(cs->csCount, 1);
      EXPECT_EQ(cs->csEntries[0].node, c.entryNode);
      EXPECT_EQ(cs->csEntries[0].range.start, c.entryRange.start);
      EXPECT_EQ(cs->csEntries[0].range.end, c.entryRange.end);
      EXPECT_EQ(cs->csEntries[0].mode, c.entryMode);
      f->brl.brUnlock(ByteRange{8192, 12287}, br_xw, l);
    }
    EXPECT_EQ(f->br.state, STABLE);
    release(f);
  }
}

// Both kinds of token settle a tell alike: a stale number (242) is
// refreshed and asked again at once as a first request, even when the
// stale one was a second request carrying a copyset; a busy server (301)
// is asked again with the same number after a pause.  A recovery request
// is never asked again.
TEST_F(TokenClientTest, AStaleOrBusyAnswerIsAskedAgainAsAFirstRequest)
{
  struct Case
  {
    const char *name;
    bool range;
    int answerType;  // the tell answered `code` once
    int code;
    std::vector<int> types;  // what the server was sent
    int seqStep;             // from the answered tell to the next
    int pauses;
  };
  const Case cases[] = {
    {"object, stale", false, tmMsgTellAcquire1, 242, {tmMsgTellAcquire1, tmMsgTellAcquire1}, 1, 0},
    {"object, busy", false, tmMsgTellAcquire1, 301, {tmMsgTellAcquire1, tmMsgTellAcquire1}, 0, 1},
    {"range, stale first", true, tmMsgBRTellAcquire1, 242, {tmMsgBRTellAcquire1, tmMsgBRTellAcquire1}, 1, 0},
    {"range, busy first", true, tmMsgBRTellAcquire1, 301, {tmMsgBRTellAcquire1, tmMsgBRTellAcquire1}, 0, 1},
    {"range, stale second",
     true,
     tmMsgBRTellAcquire2,
     242,
     {tmMsgBRTellAcquire1, tmMsgBRTellAcquire2, tmMsgBRTellAcquire1},
     1,
     0},
  };
  uint32_t ino = 240;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    clearSent();
    pauses = 0;
    auto answered = std::make_shared<bool>(false);
    script = [this, c, answered](const Sent &s, std::string *data) {
      if (!*answered && s.type == c.answerType)
      {
        *answered = true;
        *data = roWire(c.code, 0);
        return true;
      }
      // A range's first tell meets holder B until the stale second one
      // was answered.
      if (c.answerType == tmMsgBRTellAcquire2 && !*answered && s.type == tmMsgBRTellAcquire1)
      {
        *data = brCopysetWire({{B, br_ro, 5}}, ByteRange{0, 4095}, br_xw);
        return true;
      }
      return false;
    };
    link.peer(B).answer = [](const SentMsg &, int *type, std::string *data) {
      *type = MSGT_REPLY;
      *data = rangeHolderState(br_nl, ByteRange{0, 4095}, 7);
    };
    TestFile *f = heldFile(++ino);
    BRLock *l = nullptr;
    if (c.range)
      ASSERT_EQ(brLock(f, ByteRange{0, 4095}, br_xw, &l), E_OK);
    else
      ASSERT_EQ(lock(f, lm_ro), E_OK);
    std::vector<Sent> v = serverMsgs();
    ASSERT_EQ(v.size(), c.types.size());
    for (size_t i = 0; i < v.size(); i++)
      EXPECT_EQ(v[i].type, c.types[i]) << "message " << i;
    const Sent &again = v.back();
    const Sent &stale = v[v.size() - 2];
    EXPECT_EQ(again.req.seqNum, stale.req.seqNum + c.seqStep);
    EXPECT_EQ(again.req.flags & CTM_A_SECOND_TELL_REQUEST, 0u);
    // A first request carries no copyset.
    EXPECT_EQ(again.extra.size(), c.range ? sizeof(RangeRequest) - sizeof(Request) : 0u);
    EXPECT_EQ(pauses.load(), c.pauses);
    if (c.range)
      f->brl.brUnlock(ByteRange{0, 4095}, br_xw, l);
    else
      f->inode.unlock_pelix(f, lm_ro);
    release(f);
  }
  // A recovery request ends with the busy answer.
  clearSent();
  pauses = 0;
  script = [](const Sent &, std::string *data) {
    *data = roWire(301, 0);
    return true;
  };
  TestFile *f = heldFile(++ino);
  int16_t server = -1;
  int32_t change = 0;
  tc->tcGetServer(f->key, &server, &change);
  int mode = br_ro;
  EXPECT_EQ(f->br.crtTellServer(f, &mode, &server, &change, ByteRange{0, 4095}, ByteRange{0, 4095}, nullptr, 0,
                                nullptr, nullptr, CTM_A_RECOVERY_REQ),
            301);
  EXPECT_EQ(serverMsgs().size(), 1u);
  EXPECT_EQ(pauses.load(), 0);
  release(f);
}

TEST_F(TokenClientTest, ARangeRevokeWaitsForTheLocalLockAndNarrowsTheHeldRange)
{
  TestFile *f = heldFile(220);
  BRLock *l = nullptr;
  ASSERT_EQ(brLock(f, ByteRange{0, 16383}, br_xw, &l), E_OK);
  f->brl.brUnlock(ByteRange{0, 16383}, br_xw, l);
  ASSERT_EQ(brLock(f, ByteRange{8192, 8200}, br_xw, &l), E_OK);
  EXPECT_EQ(ranges(f), "0-16383:xw ");
  int64_t seq = f->br.seqNo;
  // B wants [8192, 12287]: the revoke waits for the local lock.
  revoke(B, rangeRevokeMsg(220, B, br_xw, ByteRange{8192, 12287}, ByteRange{8192, 12287}, seq), 901, tmMsgBRRevoke);
  EXPECT_TRUE(eventually([&] { return brLockStatsP->nLockConflictWaits > 0; }));
  EXPECT_TRUE(answersTo(B).empty());
  f->brl.brUnlock(ByteRange{8192, 8200}, br_xw, l);
  ASSERT_TRUE(eventually([&] { return answersTo(B).size() == 1; }));
  std::string a = answersTo(B)[0];
  ReturnableRangeRevoke rrr{};
  int used = 0;
  ASSERT_EQ(rrr.head.roImport(a.data(), static_cast<int>(a.size()), &myNodeChar, &used), E_OK);
  ASSERT_EQ(rrr.head.roRC, RO_HOLDER_STATE);
  ASSERT_EQ(rrr.rrrImport(a.data(), static_cast<int>(a.size()), &myNodeChar, &used), E_OK);
  EXPECT_EQ(rrr.head.mode, br_nl);
  EXPECT_EQ(rrr.range.start, 8192u);
  EXPECT_EQ(rrr.range.end, 12287u);
  EXPECT_EQ(ranges(f), "0-8191:xw 12288-16383:xw ");
  EXPECT_EQ(f->brl.nRevokes, 1u);
  // A reader elsewhere keeps ro of what it held: B wants ro of [0, 4095].
  revoke(B, rangeRevokeMsg(220, B, br_ro, ByteRange{0, 4095}, ByteRange{0, 4095}, seq), 902, tmMsgBRRevoke);
  ASSERT_TRUE(eventually([&] { return answersTo(B).size() == 2; }));
  EXPECT_EQ(ranges(f), "0-4095:ro 4096-8191:xw 12288-16383:xw ");
  // The revokes are gone from the queue; the dump says so.
  std::string d = captureDprintf([] {
    BRL::DumpRevokes();
    brLockStatsP->dumpStatistics();
  });
  EXPECT_NE(d.find("Pending revoke requests:\n  (none)\n"), std::string::npos) << d;
  EXPECT_NE(d.find("\nByte range lock statistics:\n  ro locks: 1\n  xw locks: 3\n  sx locks: 0\n     total: 4\n"),
            std::string::npos)
    << d;
  release(f);
}

TEST_F(TokenClientTest, RangeTokensCompactAndExpand)
{
  TestFile *f = heldFile(230);
  BRLock *l = nullptr;
  ASSERT_EQ(f->mutex.kAcquire(), E_OK);
  int got = 0;
  ASSERT_EQ(f->br.crtAcquire(f, br_xw, &got, 0, ByteRange{0, BR_INF}, ByteRange{0, BR_INF}, nullptr, nullptr, 0,
                             nullptr),
            E_OK);
  uint16_t form = f->br.crtCompact(f);
  EXPECT_EQ(form, TREE_XW << 8);
  EXPECT_TRUE(f->br.isEmpty());
  ASSERT_EQ(f->br.crtExpand(f, form), E_OK);
  f->mutex.release();
  EXPECT_EQ(ranges(f), "0-inf:xw ");
  // Two ranges cannot be kept: the next request drops the old ones.
  ASSERT_EQ(f->mutex.kAcquire(), E_OK);
  int32_t n = 0;
  ASSERT_EQ(f->br.treeP.get()->btDowngradeRange(4096, 8191, br_nl, tc->getnodeid(), &n), E_OK);
  form = f->br.crtCompact(f);
  EXPECT_EQ(form, TREE_MIX << 8);
  ASSERT_EQ(f->br.crtExpand(f, form), E_OK);
  EXPECT_TRUE(f->br.isEmpty());
  EXPECT_EQ(f->cacheObjFlags & CO_BR_TOKEN_KEPT, CO_BR_TOKEN_KEPT);
  char buf[32];
  EXPECT_STREQ(crtToString(buf, 0), "-");
  EXPECT_STREQ(crtToString(buf, TREE_MIX << 8 | 0x40), "[mix 0x40]");
  f->mutex.release();
  ASSERT_EQ(brLock(f, ByteRange{0, 10}, br_ro, &l), E_OK);
  Sent s = serverMsgs().back();
  EXPECT_EQ(s.req.flags & CTM_A_BR_DELETE_OLD_BR, CTM_A_BR_DELETE_OLD_BR);
  EXPECT_EQ(f->cacheObjFlags & CO_BR_TOKEN_KEPT, 0);
  f->brl.brUnlock(ByteRange{0, 10}, br_ro, l);
  release(f);
}

// A waiter for the acquire that owns a sequence number waits while that
// acquire is in flight; one for another number returns at once.
TEST_F(TokenClientTest, AWaitForASequenceNumberEndsWithItsAcquire)
{
  TestFile *f = heldFile(235);
  struct Waiter
  {
    TestFile *f;
    int64_t seq;
    std::atomic<bool> locked{false};
    std::atomic<bool> done{false};
    int stateAfter = -1;
  };
  Waiter same{f, 0}, other{f, 0};
  auto start = [](Waiter *w) {
    ASSERT_NE(newThread(
                113,  // "Test thread"
                [](void *p) {
                  auto *wp = static_cast<Waiter *>(p);
                  if (wp->f->mutex.kAcquire() != E_OK)
                    return;
                  wp->locked = true;
                  wp->f->br.crtWaitSeqNo(wp->seq, ByteRange{0, 10}, br_xw);
                  wp->stateAfter = wp->f->br.state;
                  wp->f->mutex.release();
                  wp->done = true;
                },
                w),
              nullptr);
  };
  script = [&](const Sent &s, std::string *) {
    if (s.type != tmMsgBRTellAcquire1)
      return false;
    // The acquire waits for this answer, its object's mutex released.
    other.seq = s.req.seqNum - 1;
    start(&other);
    EXPECT_TRUE(eventually([&] { return other.done.load(); }));
    same.seq = s.req.seqNum;
    start(&same);
    // Once the waiter has the mutex, the acquire can only take it back
    // when the waiter waits.
    EXPECT_TRUE(eventually([&] { return same.locked.load(); }));
    return false;
  };
  ASSERT_EQ(f->mutex.kAcquire(), E_OK);
  int got = 0;
  ASSERT_EQ(f->br.crtAcquire(f, br_xw, &got, 0, ByteRange{0, 10}, ByteRange{0, BR_INF}, nullptr, nullptr, 0, nullptr),
            E_OK);
  f->mutex.release();
  ASSERT_TRUE(eventually([&] { return same.done.load(); }));
  EXPECT_EQ(other.stateAfter, ACQUIRING);
  EXPECT_EQ(same.stateAfter, STABLE);
  release(f);
}

// Recovery's state transfer: a record per range held, in batches that
// resume where the last one ended; a share-exclusive grant is flagged.
TEST_F(TokenClientTest, TheStateTransferSendsTheHeldRangesInBatches)
{
  struct Case
  {
    int mode;
    int recorded;
    uint32_t flags;
  };
  const Case cases[] = {{br_xw, br_xw, 0}, {br_sx, br_ro, CTM_A_BR_SHARE_EXCL}};
  uint32_t ino = 250;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.mode);
    TestFile *f = heldFile(++ino);
    ASSERT_EQ(f->mutex.kAcquire(), E_OK);
    int got = 0;
    ASSERT_EQ(f->br.crtAcquire(f, c.mode, &got, 0, ByteRange{0, BR_INF}, ByteRange{0, BR_INF}, nullptr, nullptr, 0,
                               nullptr),
              E_OK);
    int32_t n = 0;
    ASSERT_EQ(f->br.treeP.get()->btDowngradeRange(4096, 8191, br_nl, tc->getnodeid(), &n), E_OK);
    ASSERT_EQ(f->br.treeP.get()->btDowngradeRange(12288, 16383, br_nl, tc->getnodeid(), &n), E_OK);
    MultiRequest recs[3];
    memset(recs, 0xAB, sizeof recs);
    MultiRequest *cursor = recs;
    uint64_t resume = 0;
    int room = 2;
    ASSERT_EQ(f->br.crtTransferStateBR(f, tc, &resume, &cursor, &room), E_OK);
    EXPECT_EQ(cursor - recs, 2);
    EXPECT_EQ(room, 0);
    EXPECT_EQ(resume, 12288u);
    room = 2;
    ASSERT_EQ(f->br.crtTransferStateBR(f, tc, &resume, &cursor, &room), E_OK);
    EXPECT_EQ(cursor - recs, 3);
    EXPECT_EQ(room, 1);
    EXPECT_EQ(resume, 0u);
    const ByteRange want[3] = {{0, 4095}, {8192, 12287}, {16384, BR_INF}};
    for (int i = 0; i < 3; i++)
    {
      const MultiRequest &r = recs[i];
      EXPECT_EQ(r.node, tc->getnodeid());
      EXPECT_EQ(r.mode, c.recorded);
      EXPECT_EQ(r.marker, MULTI_REQUEST_MARKER);
      EXPECT_EQ(r.flags, c.flags);
      EXPECT_EQ(r.seqNum, f->br.seqNo);
      EXPECT_EQ(memcmp(&r.id.key, &f->key, sizeof r.id.key), 0);
      EXPECT_EQ(r.id.tokType, objTypeBR);
      EXPECT_EQ(r.range.start, want[i].start);
      EXPECT_EQ(r.range.end, want[i].end);
    }
    f->mutex.release();
    release(f);
  }
}

TEST_F(TokenClientTest, ByteRangeLocksRoundToTheFilesBlocks)
{
  TestFile *f = heldFile(240);
  BRL &b = f->brl;
  EXPECT_EQ(b.stretch(ByteRange{5000, 6000}).start, 4096u);
  EXPECT_EQ(b.stretch(ByteRange{5000, 6000}).end, 8191u);
  ByteRange fw = b.adjustRange(ByteRange{5000, 6000}, 1, 0);
  EXPECT_EQ(fw.start, 4096u);
  EXPECT_EQ(fw.end, 4095u);  // empty
  fw = b.adjustRange(ByteRange{10, 20}, 1, 0);
  EXPECT_EQ(fw.start, 0u);
  EXPECT_EQ(fw.end, 4095u);
  ByteRange rv = b.adjustRange(ByteRange{5000, 9000}, 0, 1);
  EXPECT_EQ(rv.start, 8192u);
  EXPECT_EQ(rv.end, 12287u);
  // A revoke lock narrows its desired range around other locks and rounds
  // it inward.
  BRLock *other = nullptr, *rl = nullptr;
  ASSERT_EQ(brLock(f, ByteRange{20000, 20100}, br_xw, &other, BRF_NO_TOKEN_CHECK), E_OK);
  ByteRange des{0, BR_INF};
  ASSERT_EQ(b.brLock(ByteRange{8192, 12287}, br_xw, &rl, BRF_REVOKE, 5, &des), E_OK);
  EXPECT_EQ(des.start, 0u);
  EXPECT_EQ(des.end, 16383u);
  b.brUnlock(des, br_xw, rl);
  b.brUnlock(ByteRange{20000, 20100}, br_xw, other);
  // With the inode not valid nothing is rounded.
  f->inode.obj_status = LkObj::invalid;
  EXPECT_EQ(b.getGranul(), -1);
  EXPECT_EQ(b.stretch(ByteRange{0, BR_INF}).end, BR_INF);
  f->inode.obj_status = LkObj::valid;
  release(f);
}

}  // namespace

namespace {

// What the kernel's page-outs met while a revoke had it write its range
// back: the page-out's lock, then another writer's, neither waiting.
struct FlushSeen
{
  int flushes = 0;
  Errno pageOut = E_OK;
  Errno other = E_OK;
  size_t msgsBefore = 0, msgsDuring = 0;
};
FlushSeen flushSeen;
std::function<size_t()> flushMsgCount;

// The page-out's offset; negative for the start of the flushed range.
int64_t flushPageAt = -1;

Errno pageOutsDuringFlush(CacheObj *cP, ByteRange r, bool)
{
  auto *f = static_cast<TestFile *>(cP);
  flushSeen.flushes++;
  flushSeen.msgsBefore = flushMsgCount();
  const uint64_t at = flushPageAt < 0 ? r.start : static_cast<uint64_t>(flushPageAt);
  const ByteRange page{at, at + 4095};
  BRLock *p = nullptr, *q = nullptr;
  flushSeen.pageOut = f->brl.brLock(page, br_xw, &p, BRF_PAGE_OUT | BRF_NO_CONFLICT_WAIT, 0, nullptr);
  flushSeen.msgsDuring = flushMsgCount();
  flushSeen.other = f->brl.brLock(page, br_xw, &q, BRF_NO_CONFLICT_WAIT | BRF_NO_FETCH, 0, nullptr);
  if (flushSeen.pageOut == E_OK)
    f->brl.brUnlock(page, br_xw, p);
  if (flushSeen.other == E_OK)
    f->brl.brUnlock(page, br_xw, q);
  return E_OK;
}

}  // namespace

// A revoke of a range whose pages may be mapped has the kernel write them
// back before the range goes: the page-outs that causes are granted under
// the revoke's lock, with no fetch, when this node holds the range's write
// token, and refused when it holds only the read token.  Any other lock
// of the range waits for the revoke.
TEST_F(TokenClientTest, APageOutInsideARevokesFlushIsGrantedOnlyUnderAWriteToken)
{
  openFileBRT.pagesMayBeMapped = [](CacheObj *) { return true; };
  openFileBRT.flushMappedPages = pageOutsDuringFlush;
  flushMsgCount = [this] { return serverMsgs().size(); };
  struct Case
  {
    uint32_t ino;
    int held;
    Errno pageOut;
  } cases[] = {{230, br_xw, E_OK}, {231, br_ro, E_WOULDBLOCK}};
  int answers = 0;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.ino);
    flushSeen = FlushSeen();
    TestFile *f = heldFile(c.ino);
    BRLock *l = nullptr;
    ASSERT_EQ(brLock(f, ByteRange{0, 16383}, c.held, &l), E_OK);
    f->brl.brUnlock(ByteRange{0, 16383}, c.held, l);
    revoke(B, rangeRevokeMsg(c.ino, B, br_xw, ByteRange{8192, 12287}, ByteRange{8192, 12287}, f->br.seqNo),
           910 + c.ino, tmMsgBRRevoke);
    ASSERT_TRUE(eventually([&] { return static_cast<int>(answersTo(B).size()) == answers + 1; }));
    answers++;
    EXPECT_EQ(flushSeen.flushes, 1);
    EXPECT_EQ(flushSeen.pageOut, c.pageOut);
    EXPECT_EQ(flushSeen.other, E_WOULDBLOCK);
    EXPECT_EQ(flushSeen.msgsDuring, flushSeen.msgsBefore) << "the page-out fetched nothing";
    // The revoke is over: a page-out locks as any writer does.
    ASSERT_EQ(brLock(f, ByteRange{0, 4095}, br_xw, &l, BRF_PAGE_OUT | BRF_NO_CONFLICT_WAIT), E_OK);
    f->brl.brUnlock(ByteRange{0, 4095}, br_xw, l);
    release(f);
  }
  flushMsgCount = nullptr;
}

// A revoke of more than the node's write token (the whole file, where the
// node holds the write token of one part and the read token of the
// rest): a page-out of the write part is granted under the revoke, with
// no fetch, one of the read part is refused.
TEST_F(TokenClientTest, APageOutInsideAWiderRevokeIsGrantedWhereTheWriteTokenIsHeld)
{
  openFileBRT.pagesMayBeMapped = [](CacheObj *) { return true; };
  openFileBRT.flushMappedPages = pageOutsDuringFlush;
  flushMsgCount = [this] { return serverMsgs().size(); };
  struct Case
  {
    uint32_t ino;
    int64_t pageAt;
    Errno pageOut;
  } cases[] = {{232, 8192, E_OK}, {233, 0, E_WOULDBLOCK}};
  int answers = 0;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.ino);
    TestFile *f = heldFile(c.ino);
    BRLock *l = nullptr;
    ASSERT_EQ(brLock(f, ByteRange{0, 16383}, br_xw, &l), E_OK);
    f->brl.brUnlock(ByteRange{0, 16383}, br_xw, l);
    // Another node reads the first block: this node keeps it for reading.
    revoke(B, rangeRevokeMsg(c.ino, B, br_ro, ByteRange{0, 4095}, ByteRange{0, 4095}, f->br.seqNo), 920 + c.ino,
           tmMsgBRRevoke);
    ASSERT_TRUE(eventually([&] { return static_cast<int>(answersTo(B).size()) == answers + 1; }));
    answers++;
    ASSERT_EQ(ranges(f), "0-4095:ro 4096-16383:xw ");
    flushSeen = FlushSeen();
    flushPageAt = c.pageAt;
    revoke(B, rangeRevokeMsg(c.ino, B, br_xw, ByteRange{0, 16383}, ByteRange{0, 16383}, f->br.seqNo), 930 + c.ino,
           tmMsgBRRevoke);
    ASSERT_TRUE(eventually([&] { return static_cast<int>(answersTo(B).size()) == answers + 1; }));
    answers++;
    flushPageAt = -1;
    EXPECT_EQ(flushSeen.flushes, 1);
    EXPECT_EQ(flushSeen.pageOut, c.pageOut);
    EXPECT_EQ(flushSeen.other, E_WOULDBLOCK);
    EXPECT_EQ(flushSeen.msgsDuring, flushSeen.msgsBefore) << "the page-out fetched nothing";
    release(f);
  }
  flushMsgCount = nullptr;
}
