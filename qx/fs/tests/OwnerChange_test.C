// Change of owner (request 45) on a file system formatted on two
// file-backed disks with the recovery log: which ids change, the
// set-id bits a non-root change clears, the quota accounts moved (with a
// quota client that records its calls and can refuse a group), the
// files that keep their owner, the NFS change that returns with the
// inode on disk, and the request's record.
#include "qx/fs/Chown.h"
#include "qx/fs/KernelObjects.h"
#include "qx/fs/alloc/QuotaClient.h"
#include "qx/fs/tests/createHandlersFixture.h"
#include "qx/stripe/StripeGroupCfg.h"

namespace {

const Errno kOverQuota = 88;

// A quota client that keeps its calls, as "Get user 50" and so on, and
// refuses every charge of one account type when asked.
class RecordingQuota : public QuotaClient
{
 public:
  std::vector<std::string> calls;
  int refuseType = -1;
  int64_t lastBlocks = -1;

  static std::string name(const char *what, int type, uint32_t id)
  {
    return std::string(what) + (type == UserQuota ? " user " : type == GroupQuota ? " group " : " fileset ") +
           std::to_string(id);
  }
  Errno GetLocalQuota(uint32_t id, int type, int64_t nBlocks, int32_t nInodes, int32_t, int32_t) override
  {
    calls.push_back(name("Get", type, id));
    lastBlocks = nBlocks;
    EXPECT_EQ(nInodes, 1);
    return type == refuseType ? kOverQuota : E_OK;
  }
  Errno FixLocalQuota(uint32_t id, int type, int64_t, int32_t, uint32_t commit) override
  {
    calls.push_back(name(commit ? "Commit" : "Cancel", type, id));
    return E_OK;
  }
  Errno FreeLocalQuota(uint32_t id, int type, int64_t, int32_t, int32_t, int32_t) override
  {
    calls.push_back(name("Free", type, id));
    return E_OK;
  }
  void FixShadowTable(uint32_t, uint32_t, uint32_t, int64_t, int32_t, int32_t, int32_t, int32_t) override {}
  void FixShadowTableBlockCount(OpenFile *, int64_t) override {}
};

class OwnerChange : public CreateHandlers
{
 public:
  void TearDown() override
  {
    if (d.sg != nullptr)
      d.sg->quClientP = nullptr;
    CreateHandlers::TearDown();
  }
  // A new file (or directory) of the given mode, owned by 10:20.
  FileUID file(const char *name, uint32_t mode)
  {
    Made m;
    if (S_ISDIR(mode))
      m.err = PVXMkdir(d.sg, rootId(), name, 1, mode, 0, nullptr, &m.id, nullptr, nullptr, 0);
    else
      m = create(this, rootId(), name, 0, mode);
    EXPECT_EQ(m.err, E_OK) << name;
    FSOperation op;
    OpenFile *ofP = nullptr;
    EXPECT_EQ(op.createLockedFile(d.sg, m.id, 0, lm_xw, &ofP, nullptr, 0), E_OK);
    if (ofP != nullptr && ofP->metadata.getInode(GenNum(0xFFFFFFFFu), 0, nullptr) == E_OK)
    {
      ofP->metadata.setOwn(0, 10, 20);
      ofP->metadata.setInodeDirty();
    }
    op.relAllLocks();
    return m.id;
  }
  // PVXChown with the file locked xw, as the module holds it; the cached
  // owner, group and mode after it.
  struct After
  {
    Errno err = E_OK;
    uint32_t uid = 0, gid = 0, mode = 0;
  };
  After chown(const FileUID &id, int flags, uint32_t uid, uint32_t gid, const ext_cred_t &c)
  {
    After a;
    FSOperation op;
    OpenFile *ofP = nullptr;
    EXPECT_EQ(op.createLockedFile(d.sg, id, 0, lm_xw, &ofP, nullptr, 0), E_OK);
    if (ofP == nullptr)
      return a;
    a.err = PVXChown(d.sg, GenNum(id.gen.get()), ofP, flags, uid, gid, &c);
    a.uid = ofP->metadata.getOwnerUid();
    a.gid = ofP->metadata.getOwnerGid();
    a.mode = ofP->metadata.getMode();
    op.relAllLocks();
    return a;
  }
};

TEST_F(OwnerChange, TheIdsAskedForChangeTheirAccountsMoveAndNonRootClearsSetIdBits)
{
  stockInstances(16);
  RecordingQuota q;
  struct Case
  {
    const char *what;
    uint32_t mode;
    int flags;
    uint32_t callerUid;
    uint32_t newUid, newGid;
    uint32_t wantUid, wantGid;
    uint32_t wantSetId;  // the set-id bits left
    std::vector<std::string> calls;
  };
  const uint32_t setId = S_ISUID | S_ISGID;
  const Case cases[] = {
    {"owner and group by root", S_IFREG | setId | 0755, 0, 0, 50, 60, 50, 60, setId,
     {"Get user 50", "Get group 60", "Free user 10", "Commit user 50", "Free group 20", "Commit group 60"}},
    {"only the group (0x4)", S_IFREG | 0644, CHOWN_KEEP_UID, 0, 50, 60, 10, 60, 0,
     {"Get group 60", "Free group 20", "Commit group 60"}},
    {"only the owner (0x20)", S_IFREG | 0644, CHOWN_KEEP_GID, 0, 50, 60, 50, 20, 0,
     {"Get user 50", "Free user 10", "Commit user 50"}},
    {"owner by a non-root caller", S_IFREG | setId | 0755, 0, 10, 50, 60, 50, 60, 0,
     {"Get user 50", "Get group 60", "Free user 10", "Commit user 50", "Free group 20", "Commit group 60"}},
    {"the same ids", S_IFREG | 0644, 0, 0, 10, 20, 10, 20, 0, {}},
    {"a directory's group by a non-root caller", S_IFDIR | setId | 0755, CHOWN_KEEP_UID, 10, 10, 60, 10, 60, setId,
     {"Get group 60", "Free group 20", "Commit group 60"}},
  };
  int n = 0;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    d.sg->quClientP = nullptr;
    FileUID id = file(("f" + std::to_string(n++)).c_str(), c.mode);
    d.sg->quClientP = &q;
    q.calls.clear();
    After a = chown(id, c.flags, c.newUid, c.newGid, cred(c.callerUid, 20));
    EXPECT_EQ(a.err, E_OK);
    EXPECT_EQ(a.uid, c.wantUid);
    EXPECT_EQ(a.gid, c.wantGid);
    EXPECT_EQ(a.mode & setId, c.wantSetId);
    EXPECT_EQ(a.mode & 0777, c.mode & 0777);
    EXPECT_EQ(q.calls, c.calls);
  }
}

TEST_F(OwnerChange, AFullGroupQuotaRefusesTheChangeAndTakesTheUserChargeBack)
{
  stockInstances(16);
  FileUID id = file("f", S_IFREG | 0644);
  RecordingQuota q;
  q.refuseType = GroupQuota;
  d.sg->quClientP = &q;
  After a = chown(id, 0, 50, 60, cred(0, 0));
  EXPECT_EQ(a.err, kOverQuota);
  EXPECT_EQ(a.uid, 10u);
  EXPECT_EQ(a.gid, 20u);
  const std::vector<std::string> want = {"Get user 50", "Get group 60", "Cancel user 50"};
  EXPECT_EQ(q.calls, want);
}

TEST_F(OwnerChange, QuotaFilesKeepTheirOwner)
{
  stockInstances(16);
  FileUID id = file("f", S_IFREG | 0644);
  d.sg->quotaInodeNums[GroupQuota] = id.inodeNum;
  After a = chown(id, 0, 50, 60, cred(0, 0));
  d.sg->quotaInodeNums[GroupQuota] = 0;
  EXPECT_EQ(a.err, 1);
  EXPECT_EQ(a.uid, 10u);
}

TEST_F(OwnerChange, AnNfsChangeReturnsWithTheInodeOnDisk)
{
  stockInstances(16);
  FileUID id = file("f", S_IFREG | 0644);
  After a = chown(id, CHOWN_NFS, 50, 60, cred(0, 0));
  ASSERT_EQ(a.err, E_OK);
  DiskInode di = diskInode(id.inodeNum);
  EXPECT_EQ(di.uid, 50u);
  EXPECT_EQ(di.gid, 60u);
}

TEST_F(OwnerChange, TheRequestRecordReachesTheChangeAndBadWordsAre22)
{
  stockInstances(16);
  FileUID id = file("f", S_IFREG | 0644);
  // The file system in the node's table, as a mount puts it.
  const int savedCount = StripeGroupCfg::nStripeGroups;
  ASSERT_LT(savedCount, int{StripeGroupCfg::maxStripeGroups});
  StripeGroup *&slot = StripeGroupCfg::stripeGroupP[savedCount];
  slot = d.sg;
  StripeGroupCfg::nStripeGroups = savedCount + 1;
  FSOperation op;
  OpenFile *ofP = nullptr;
  ASSERT_EQ(op.createLockedFile(d.sg, id, 0, lm_xw, &ofP, nullptr, 0), E_OK);
  struct Case
  {
    const char *what;
    StripeGroup *sgP;
    OpenFile *ofP;
    bool active;
    Errno want;
  };
  KPtr<OpenFile> kf;
  kf = ofP;
  KPtr<StripeGroup> ks;
  ks = d.sg;
  EXPECT_NE(kernelOpenFile(kf.kernelForm()), nullptr);
  EXPECT_NE(kernelStripeGroup(ks.kernelForm()), nullptr);
  const Case cases[] = {
    {"daemon not serving", d.sg, ofP, false, E_XVFS_STALE},
    {"no file system", nullptr, ofP, true, E_INVAL},
    {"no file", d.sg, nullptr, true, E_INVAL},
    {"a file system word that names a file", reinterpret_cast<StripeGroup *>(ofP), ofP, true, E_INVAL},
    {"served", d.sg, ofP, true, E_OK},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    auto *p = record<MBChownParms>(45);
    p->sgP = c.sgP;
    p->ofP = c.ofP;
    p->genNum = id.gen.get();
    p->requestFlags = CHOWN_KEEP_GID;
    p->newUid = 77;
    p->credArea = cred(0, 0);
    p->credP = &p->credArea;
    shSeg()->daemonActive = c.active ? 1 : 0;
    HandleMBChown(&p->hdr);
    shSeg()->daemonActive = 1;
    EXPECT_EQ(p->result, c.want);
    EXPECT_EQ(ofP->metadata.getOwnerUid(), c.want == E_OK ? 77u : 10u);
    freeRecord(p);
  }
  op.relAllLocks();
  slot = nullptr;
  StripeGroupCfg::nStripeGroups = savedCount;
}

}  // namespace
