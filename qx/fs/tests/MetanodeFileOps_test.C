// The metanode's handlers of a truncate, clear or remove that another
// node (B, through the network double) sends whole: the real operations
// run here on a file system formatted on two file-backed disks with the
// recovery log, under the handler's own file lock, with the caller's
// operation context and quota flags; what the requester gets back.
#include <functional>

#include "qx/classes/qxcomm/tests/qxcTestSupport.h"
#include "qx/fs/MNodeFileOpMsgs.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/NamespaceOps.h"
#include "qx/fs/SizeChange.h"
#include "qx/fs/SnapCopyOnWrite.h"
#include "qx/fs/tests/createHandlersFixture.h"

namespace {

StripeGroup *servedSg = nullptr;
QxcTestNet *theNet = nullptr;

// What the snapshot copy saw of its caller, and what a test has happen
// meanwhile.
struct Copy
{
  int context;
  uint32_t quotaFlags;
};
std::vector<Copy> copies;
bool failRequesterAtCopy = false;
Errno recordCopy(StripeGroup *, const FileUID &, int, int64_t, int64_t)
{
  copies.push_back({threadOpContext(), currentQuotaFlags()});
  if (failRequesterAtCopy)
    theNet->cc->failureCounts[theNet->B.getNodePart()]++;
  return E_OK;
}

class MetanodeFileOps : public CreateHandlers, public QxcTestNet
{
 public:
  void SetUp() override
  {
    CreateHandlers::SetUp();
    if (d.sg == nullptr || HasFatalFailure())
      return;
    startNet();
    theNet = this;
    // The file system of this node's cluster, as a mount has it.
    d.sg->homeClusterP = cc;
    cc->ccUseCount++;
    ASSERT_EQ(MNodeMgr::Init(), E_OK);
    servedSg = d.sg;
    MNodeMgr::keyStripeGroupP = [](const FileKey &, StripeGroup **sgPP) {
      servedSg->BeginUse();
      *sgPP = servedSg;
      return E_OK;
    };
    copies.clear();
    failRequesterAtCopy = false;
    copyDataOnWriteAnswerP = recordCopy;
    started = true;
  }
  void TearDown() override
  {
    if (started)
    {
      copyDataOnWriteAnswerP = nullptr;
      MNodeMgr::keyStripeGroupP = nullptr;
      cc->ccUseCount--;
      d.sg->homeClusterP = ccP;
      theNet = nullptr;
      stopNet();
    }
    CreateHandlers::TearDown();
  }

  // A regular file of n written blocks, its open file held by the test.
  FileUID fileOf(const char *name, int n)
  {
    Made m = create(this, rootId(), name);
    EXPECT_EQ(m.err, E_OK);
    FSOperation op;
    OpenFile *ofP = nullptr;
    EXPECT_EQ(op.createLockedFile(d.sg, m.id, 0, lm_xw, &ofP, nullptr, 0), E_OK);
    if (ofP != nullptr && ofP->metadata.getInode(GenNum(0xFFFFFFFFu), 0x02, nullptr) == E_OK)
    {
      fileBlockBytes = ofP->metadata.getDataBytesPerFileBlock();
      writeBlocks(ofP, n, fileBlockBytes);
    }
    op.relAllLocks();
    return m.id;
  }
  // Size and mapped blocks (of the first n) as the cached inode has them.
  std::pair<int64_t, int> shape(const FileUID &id, int n)
  {
    FSOperation op;
    OpenFile *ofP = nullptr;
    std::pair<int64_t, int> r{-1, -1};
    EXPECT_EQ(op.createLockedFile(d.sg, id, 0, lm_xw, &ofP, nullptr, 0), E_OK);
    if (ofP != nullptr && ofP->metadata.getInode(GenNum(0xFFFFFFFFu), 0x02, nullptr) == E_OK)
    {
      r = {ofP->metadata.getFileSize(), 0};
      for (int b = 0; b < n; b++)
        r.second += mappedBlock(ofP, b).isOK() && !mappedBlock(ofP, b).isNULL() ? 1 : 0;
    }
    op.relAllLocks();
    return r;
  }
  template <typename T>
  T request(const FileUID &id)
  {
    T r;
    memset(static_cast<void *>(&r), 0, sizeof r);
    memcpy(r.fsUid, d.sg->sgUid.word, sizeof r.fsUid);
    r.fileId = FileUIDRpc::of(id);
    r.flags = 0x3;
    r.quotaFlags = 0x2;
    r.context = 2;
    return r;
  }
  MnFTruncInfo truncTo(const FileUID &id, int64_t size)
  {
    MnFTruncInfo t = request<MnFTruncInfo>(id);
    t.newSize = size;
    return t;
  }
  // Node B's request, and the answer B got: its type and the error of an
  // error reply (0 for a reply), the reply's data.
  struct Answer
  {
    int type = -1;
    Errno err = -1;
    std::string data;
  };
  Answer send(int type, const std::string &bytes)
  {
    link.request(B, MN_SERVICE, MN_VERSION, type, bytes);
    std::vector<SentMsg> v = link.sentTo(B);
    Answer a;
    if (v.empty())
      return a;
    a.type = v.back().hdr.msg_type;
    a.data = v.back().data;
    a.err = E_OK;
    if (a.type == MSGT_HANDLER_ERROR && a.data.size() == 4)
      memcpy(&a.err, a.data.data(), 4);
    return a;
  }
  template <typename T>
  Answer send(int type, const T &r)
  {
    return send(type, std::string(reinterpret_cast<const char *>(&r), sizeof r));
  }

  bool started = false;
  int fileBlockBytes = 0;
};

TEST_F(MetanodeFileOps, ATruncateAndAClearFromAnotherNodeRunHere)
{
  const FileUID id = fileOf("f", 5);
  const int64_t bs = fileBlockBytes;
  const int ownContext = threadOpContext();
  Answer a = send(mnMsgFTrunc, truncTo(id, 3 * bs + 5000));
  EXPECT_EQ(a.type, MSGT_REPLY);
  EXPECT_EQ(a.data, "") << "an empty reply";
  EXPECT_EQ(shape(id, 5), std::make_pair(3 * bs + 5000, 4));
  // The caller's size check, carried in the request.
  MnFTruncInfo checked = truncTo(id, bs);
  checked.checkSize = 1;
  checked.expectedSize = 5 * bs;
  a = send(mnMsgFTrunc, checked);
  EXPECT_EQ(a.type, MSGT_HANDLER_ERROR);
  EXPECT_EQ(a.err, E_SIZE_CHANGED);
  // Whole block 1 freed, the size kept.
  MnFClearInfo c = request<MnFClearInfo>(id);
  c.offset = bs;
  c.length = bs;
  a = send(mnMsgFClear, c);
  EXPECT_EQ(a.type, MSGT_REPLY);
  EXPECT_EQ(shape(id, 5), std::make_pair(3 * bs + 5000, 3));
  // Another generation of the inode is not the file the requester means.
  MnFTruncInfo other = truncTo(id, 0);
  other.fileId.genNum ^= 0x100;
  a = send(mnMsgFTrunc, other);
  EXPECT_EQ(a.type, MSGT_HANDLER_ERROR);
  EXPECT_NE(a.err, E_OK);
  EXPECT_EQ(shape(id, 5).first, 3 * bs + 5000);
  EXPECT_EQ(threadOpContext(), ownContext) << "the worker's own context back";
}

// The copy for the latest snapshot answers 310 with every lock given
// up: the metanode runs the change again itself, and the requester sees
// one reply.  The copy ran under the caller's context and quota flags.
TEST_F(MetanodeFileOps, TheMetanodeRunsAChangeAgainAfterTheSnapshotCopy)
{
  const FileUID id = fileOf("f", 5);
  const int64_t bs = fileBlockBytes;
  d.sg->sgDesc.maxSGSnapId = 3;
  Answer a = send(mnMsgFTrunc, truncTo(id, 2 * bs + 5000));
  EXPECT_EQ(a.type, MSGT_REPLY) << a.err;
  ASSERT_FALSE(copies.empty());
  EXPECT_EQ(copies[0].context, 2);
  EXPECT_EQ(copies[0].quotaFlags, 0x2u);
  EXPECT_EQ(shape(id, 5), std::make_pair(2 * bs + 5000, 3));
  d.sg->sgDesc.maxSGSnapId = 0;
}

// A request no local caller could make is refused with 22 before
// anything runs: a context the DMAPI lock table has no modes for (it
// would stop this daemon at the lock), quota flags beyond root's two
// exemptions, sizes and ranges a local caller is refused.  The file keeps
// its size and blocks.
TEST_F(MetanodeFileOps, ARequestNoLocalCallerCouldMakeIsRefused)
{
  const FileUID id = fileOf("f", 3);
  const int64_t bs = fileBlockBytes;
  struct Row
  {
    const char *what;
    int type;
    std::function<void(MnFTruncInfo &, MnFClearInfo &)> spoil;
  };
  const Row rows[] = {
      {"truncate, context 0", mnMsgFTrunc, [](MnFTruncInfo &t, MnFClearInfo &) { t.context = 0; }},
      {"truncate, context 7", mnMsgFTrunc, [](MnFTruncInfo &t, MnFClearInfo &) { t.context = 7; }},
      {"truncate, context 9", mnMsgFTrunc, [](MnFTruncInfo &t, MnFClearInfo &) { t.context = 9; }},
      {"truncate, negative context", mnMsgFTrunc, [](MnFTruncInfo &t, MnFClearInfo &) { t.context = -1; }},
      {"truncate, quota flag 0x4", mnMsgFTrunc, [](MnFTruncInfo &t, MnFClearInfo &) { t.quotaFlags = 0x4; }},
      {"truncate, quota flags high", mnMsgFTrunc,
       [](MnFTruncInfo &t, MnFClearInfo &) { t.quotaFlags = 0x80000001u; }},
      {"truncate, negative size", mnMsgFTrunc, [](MnFTruncInfo &t, MnFClearInfo &) { t.newSize = -1; }},
      {"clear, context 7", mnMsgFClear, [](MnFTruncInfo &, MnFClearInfo &c) { c.context = 7; }},
      {"clear, quota flags 7", mnMsgFClear, [](MnFTruncInfo &, MnFClearInfo &c) { c.quotaFlags = 7; }},
      {"clear, negative offset", mnMsgFClear, [](MnFTruncInfo &, MnFClearInfo &c) { c.offset = -1; }},
      {"clear, negative length", mnMsgFClear, [](MnFTruncInfo &, MnFClearInfo &c) { c.length = -1; }},
      {"clear, range past the end of numbers", mnMsgFClear,
       [](MnFTruncInfo &, MnFClearInfo &c) { c.length = INT64_MAX; }},
  };
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.what);
    MnFTruncInfo t = truncTo(id, 0);
    MnFClearInfo c = request<MnFClearInfo>(id);
    c.offset = bs;
    c.length = bs;
    row.spoil(t, c);
    Answer a = row.type == mnMsgFTrunc ? send(mnMsgFTrunc, t) : send(mnMsgFClear, c);
    EXPECT_EQ(a.type, MSGT_HANDLER_ERROR);
    EXPECT_EQ(a.err, E_INVAL);
    EXPECT_EQ(shape(id, 3), std::make_pair(3 * bs, 3));
  }
  // The remove's context is checked the same way.
  MnRemoveInfo r;
  memset(static_cast<void *>(&r), 0, sizeof r);
  memcpy(r.fsUid, d.sg->sgUid.word, sizeof r.fsUid);
  r.dirId = FileUIDRpc::of(rootId());
  r.targetId = FileUIDRpc::of(id);
  r.context = 7;
  Answer a = send(mnMsgRemoveFile, std::string(reinterpret_cast<const char *>(&r), sizeof r) + "f" + '\0');
  EXPECT_EQ(a.type, MSGT_HANDLER_ERROR);
  EXPECT_EQ(a.err, E_INVAL);
  (void)lookup(rootId(), "f", E_OK);
  // Every flag a caller can have still passes.
  MnFTruncInfo root = truncTo(id, 2 * bs);
  root.quotaFlags = MN_CALLER_QUOTA_FLAGS;
  root.context = 8;
  EXPECT_EQ(send(mnMsgFTrunc, root).type, MSGT_REPLY);
  EXPECT_EQ(shape(id, 3), std::make_pair(2 * bs, 2));
}

// A requester that fails while the metanode works for it (during the
// snapshot copy, before the file is locked again) gets 248, and its
// change is not made.
TEST_F(MetanodeFileOps, ARequesterThatFailedBeforeTheLockGets248AndNothingChanges)
{
  const FileUID id = fileOf("f", 5);
  const int64_t bs = fileBlockBytes;
  d.sg->sgDesc.maxSGSnapId = 3;
  failRequesterAtCopy = true;
  Answer a = send(mnMsgFTrunc, truncTo(id, bs));
  EXPECT_EQ(a.type, MSGT_HANDLER_ERROR);
  EXPECT_EQ(a.err, E_STALE_INCARNATION);
  EXPECT_FALSE(copies.empty());
  EXPECT_EQ(shape(id, 5), std::make_pair(5 * bs, 5));
  d.sg->sgDesc.maxSGSnapId = 0;
}

// A remove: the entry and its file go, the reply names the inode; a
// second remove of the gone entry is a successful reply carrying 2.
TEST_F(MetanodeFileOps, ARemoveFromAnotherNodeRunsHereAndItsResultTravelsInTheReply)
{
  stockInstances(8);
  const FileUID id = fileOf("victim", 2);
  MnRemoveInfo r;
  memset(static_cast<void *>(&r), 0, sizeof r);
  memcpy(r.fsUid, d.sg->sgUid.word, sizeof r.fsUid);
  r.dirId = FileUIDRpc::of(rootId());
  r.targetId = FileUIDRpc::of(id);
  r.context = 2;
  const std::string msg = std::string(reinterpret_cast<const char *>(&r), sizeof r) + "victim" + '\0';
  for (Errno want : {E_OK, Errno(ENOENT)})
  {
    SCOPED_TRACE(want);
    Answer a = send(mnMsgRemoveFile, msg);
    ASSERT_EQ(a.type, MSGT_REPLY);
    ASSERT_EQ(a.data.size(), sizeof(MnRemoveReply));
    MnRemoveReply got;
    memcpy(static_cast<void *>(&got), a.data.data(), sizeof got);
    EXPECT_EQ(got.err, want);
    if (want == E_OK)
    {
      EXPECT_EQ(got.inodeNum, id.inodeNum);
    }
    (void)lookup(rootId(), "victim", KovaErrno(ENOENT));
  }
}

}  // namespace
