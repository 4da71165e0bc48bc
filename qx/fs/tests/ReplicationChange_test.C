// Replication, pool and restripe changes of an open file (request 17) on
// a file system formatted on two file-backed disks in two failure groups
// with the recovery log: the factors and pools a file may take, the
// reason of each refusal with the inode left as it was, the request's
// record, and a restripe that gives written blocks their second replica.
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/disk/DiskIOParms.h"
#include "qx/disk/DiskSched.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileHandlers.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/RepairFS.h"
#include "qx/fs/RepairResult.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/fs/alloc/RepairPlacement.h"
#include "qx/fs/pit/BrokenAddrMsg.h"
#include "qx/fs/pit/PitManager.h"
#include "qx/fs/SetQXfattr.h"
#include "qx/fs/alloc/FsBlockAllocator.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/fs/tests/createHandlersFixture.h"

namespace {

class ReplicationChange : public CreateHandlers
{
 public:
  std::vector<OpenInstance *> opened;

  void TearDown() override
  {
    for (OpenInstance *oiP : opened)
      (void)oiP->deleteOpenInstance();
    CreateHandlers::TearDown();
  }
  OpenInstance *openFile(const char *name)
  {
    FileUID id;
    OpenInstance *oiP = nullptr;
    EXPECT_EQ(PVXCreate(d.sg, rootId(), name, 0x3, nullptr, 1, kReg, 022, 0, &id, nullptr, &oiP,
                        CREATE_WANT_INSTANCE, 0, nullptr),
              E_OK)
      << name;
    if (oiP != nullptr)
      opened.push_back(oiP);
    return oiP;
  }
  OpenInstance *openDir(const char *name)
  {
    FileUID id = mkdir(rootId(), name);
    OpenInstance *oiP = nullptr;
    EXPECT_EQ(PVXOpen(d.sg, &id, 0x1, OPEN_FOR_VFS, nullptr, nullptr, &oiP, 0, 0, 0), E_OK) << name;
    if (oiP != nullptr)
      opened.push_back(oiP);
    return oiP;
  }
  // The system pool on both disks, each its own failure group.
  void twoFailureGroups()
  {
    stockInstances(8);
    StripeGroupDesc &g = d.sg->sgDesc;
    g.nDataFailureGroups = g.nMetadataFailureGroups = 2;
    g.poolDataP[0].nDataFGs = g.poolDataP[0].nMetadataFGs = 2;
    g.poolDataP[0].nDataDisks = g.poolDataP[0].nMetadataDisks = 2;
  }
  // A pool holding data disks only in the failure groups given.
  int dataOnlyPool(const char *name, int failureGroups)
  {
    StripeGroupDesc &g = d.sg->sgDesc;
    int id = -1;
    EXPECT_EQ(g.createStoragePool(d.sg, name, &id), E_OK);
    SGPoolData &p = g.poolDataP[id & 0xFFFF];
    p.poolStatus = PoolValid;
    p.nDisks = p.nInUse = p.nDataDisks = 1;
    p.nMetadataDisks = 0;
    p.nDataFGs = failureGroups;
    p.nMetadataFGs = 0;
    return id;
  }
};

const ext_cred_t kRoot = {};

struct Factors
{
  int data, maxData, meta, maxMeta, poolIndex;
};
Factors factorsOf(OpenInstance *oiP)
{
  const FileMetadata &m = oiP->ofP->metadata;
  return {m.getCurrentDataReplicas(), m.getMaxDataReplicas(), m.getCurrentMetadataReplicas(),
          m.getMaxMetadataReplicas(), m.getDataPoolIndex()};
}
bool operator==(const Factors &a, const Factors &b)
{
  return a.data == b.data && a.maxData == b.maxData && a.meta == b.meta && a.maxMeta == b.maxMeta &&
         a.poolIndex == b.poolIndex;
}
std::ostream &operator<<(std::ostream &o, const Factors &f)
{
  return o << "data " << f.data << "/" << f.maxData << " meta " << f.meta << "/" << f.maxMeta << " pool "
           << f.poolIndex;
}

TEST_F(ReplicationChange, FactorsAndPoolsChangeWithinTheirLimitsAndRefusalsSayWhy)
{
  stockInstances(32);
  d.sg->sgDesc.nDataFailureGroups = d.sg->sgDesc.nMetadataFailureGroups = 2;
  d.sg->sgDesc.poolDataP[0].nDataFGs = d.sg->sgDesc.poolDataP[0].nMetadataFGs = 2;
  d.sg->sgDesc.poolDataP[0].nDataDisks = d.sg->sgDesc.poolDataP[0].nMetadataDisks = 2;
  const int dataPool = dataOnlyPool("data", 2);
  (void)dataOnlyPool("narrow", 1);
  // New files: data 1 of at most 2, metadata 2 of at most 2, pool 0.
  const Factors fresh = {1, 2, 2, 2, 0};
  struct Case
  {
    const char *what;
    bool dir;
    QXfattrChange change;
    Errno want;
    qxfattrReasonCodeInfo reason;
    Factors after;
  };
  const Case cases[] = {
    {"two data replicas, the pool kept", false, {QX_CHANGE_REPLICATION, 0, 2, 0, 0, 0, nullptr}, E_OK, {0, 0, 0},
     {2, 2, 2, 2, 0}},
    {"one metadata replica of an empty file, the maxima lowered", false,
     {QX_CHANGE_REPLICATION, 0, 1, 1, 1, 1, nullptr}, E_OK, {0, 0, 0}, {1, 1, 1, 1, 0}},
    {"data replicas above their maximum", false, {QX_CHANGE_REPLICATION, 0, 3, 0, 0, 0, nullptr}, E_INVAL,
     {3, 1, 2}, fresh},
    {"a maximum above the file system's", false, {QX_CHANGE_REPLICATION, 0, 0, 3, 0, 0, nullptr}, E_INVAL,
     {4, 1, 2}, fresh},
    {"metadata replicas of 0 keep, 3 refused", false, {QX_CHANGE_REPLICATION, 0, 0, 0, 3, 0, nullptr}, E_INVAL,
     {1, 1, 2}, fresh},
    {"a pool that does not exist", false, {QX_CHANGE_POOL, 0, 0, 0, 0, 0, "nosuch"}, 244, {7, 0, 0}, fresh},
    {"a pool change without a pool name", false, {QX_CHANGE_POOL, 0, 0, 0, 0, 0, nullptr}, E_INVAL, {0, 0, 0},
     fresh},
    {"a file to the data pool", false, {QX_CHANGE_POOL, 0, 0, 0, 0, 0, "data"}, E_OK, {0, 0, 0},
     {1, 2, 2, 2, dataPool & 0xFF}},
    {"two data replicas into a pool of one failure group", false,
     {QX_CHANGE_REPLICATION | QX_CHANGE_POOL, 0, 2, 0, 0, 0, "narrow"}, E_INVAL, {6, 0, 1}, fresh},
    {"a directory to the data pool", true, {QX_CHANGE_POOL, 0, 0, 0, 0, 0, "data"}, 244, {9, 0, 0},
     {2, 2, 2, 2, 0}},
    {"a restripe of a file that needs none", false, {QX_RESTRIPE, 0, 0, 0, 0, 0, nullptr}, E_OK, {0, 0, 0},
     fresh},
  };
  int n = 0;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    const std::string name = "f" + std::to_string(n++);
    OpenInstance *oiP = c.dir ? openDir(name.c_str()) : openFile(name.c_str());
    ASSERT_NE(oiP, nullptr);
    qxfattrReasonCodeInfo rc = {-1, -1, -1};
    EXPECT_EQ(PVXSetQXfattr(oiP, c.change, &kRoot, &rc), c.want);
    EXPECT_EQ(rc.reason, c.reason.reason);
    EXPECT_EQ(rc.value, c.reason.value);
    EXPECT_EQ(rc.limit, c.reason.limit);
    EXPECT_EQ(factorsOf(oiP), c.after);
  }

  // A file system whose format has no pools: a pool change is 236 with
  // reason 12.
  OpenInstance *oiP = openFile("old");
  ASSERT_NE(oiP, nullptr);
  d.sg->sgDesc.curFmtVersion = 900;
  qxfattrReasonCodeInfo rc{};
  EXPECT_EQ(PVXSetQXfattr(oiP, {QX_CHANGE_POOL, 0, 0, 0, 0, 0, "data"}, &kRoot, &rc), 236);
  EXPECT_EQ(rc.reason, 12);
  EXPECT_EQ(PVXSetQXfattr(oiP, {QX_RESTRIPE, 0x8000, 0, 0, 0, 0, nullptr}, &kRoot, &rc), 236);
  EXPECT_EQ(rc.reason, 12);
  d.sg->sgDesc.curFmtVersion = 903;
  EXPECT_EQ(factorsOf(oiP), fresh);
}

std::vector<fsDiskAddr> mappedBlocks(OpenFile *ofP, int n)
{
  std::vector<fsDiskAddr> v;
  for (int b = 0; b < n; b++)
    v.push_back(mappedBlock(ofP, b));
  return v;
}

TEST_F(ReplicationChange, ARestripeToTwoDataReplicasCopiesEveryBlockToTheOtherFailureGroup)
{
  ASSERT_NO_FATAL_FAILURE(twoFailureGroups());
  OpenInstance *oiP = openFile("data");
  ASSERT_NE(oiP, nullptr);
  OpenFile *ofP = oiP->ofP.get();
  const int bs = ofP->metadata.getDataBytesPerFileBlock();
  ASSERT_GT(bs, 0);
  const int nBlocks = 3;
  ASSERT_NO_FATAL_FAILURE(writeBlocks(ofP, nBlocks, bs));
  const std::vector<fsDiskAddr> before = mappedBlocks(ofP, nBlocks);
  for (const fsDiskAddr &a : before)
    ASSERT_EQ(a.nValidDiskAddrs, 1);
  BaseAllocMap *mapP = getAllocP(d.sg);
  ASSERT_NE(mapP, nullptr);
  auto freeSpace = [&] {
    int64_t n = 0;
    for (int i = 0; i < d.sg->sgDesc.nDiskDataItems; i++)
      n += mapP->getDiskFreeSpace(i);
    return n;
  };
  const int64_t freeBefore = freeSpace();

  qxfattrReasonCodeInfo rc = {-1, -1, -1};
  const QXfattrChange two = {QX_CHANGE_REPLICATION | QX_RESTRIPE, 0, 2, 0, 0, 0, nullptr};
  ASSERT_EQ(PVXSetQXfattr(oiP, two, &kRoot, &rc), E_OK);
  ASSERT_EQ(ofP->metadata.flushFile(0, WholeFileRange, nullptr, nullptr, nullptr), E_OK);

  const std::vector<fsDiskAddr> after = mappedBlocks(ofP, nBlocks);
  for (int b = 0; b < nBlocks; b++)
  {
    SCOPED_TRACE("block " + std::to_string(b));
    const fsDiskAddr &a = after[static_cast<size_t>(b)];
    ASSERT_EQ(a.nValidDiskAddrs, 2);
    EXPECT_NE(a.da[0].getDiskNum(), a.da[1].getDiskNum());
    EXPECT_TRUE(a.da[0] == before[static_cast<size_t>(b)].da[0]) << "the replica that was right stays";
    for (int r = 0; r < 2; r++)
      EXPECT_TRUE(d.readSectors(a.da[r].getDiskNum() - 1, static_cast<int64_t>(a.da[r].getSector()), bs / 512) ==
                  blockPattern(bs, b))
        << "replica " << r << " holds the block's bytes";
  }
  EXPECT_EQ(ofP->metadata.inodeFlagsFromHeader() & IF_illReplicated, 0u);

  const int64_t freeTwo = freeSpace();
  EXPECT_LT(freeTwo, freeBefore) << "the second replicas are allocated";
  EXPECT_FALSE(mapP->holdsNewSpace()) << "every new replica is committed";

  // Nothing left to do: a second restripe changes nothing.
  ASSERT_EQ(PVXSetQXfattr(oiP, two, &kRoot, &rc), E_OK);
  const std::vector<fsDiskAddr> again = mappedBlocks(ofP, nBlocks);
  for (int b = 0; b < nBlocks; b++)
    EXPECT_TRUE(static_cast<const RepDiskAddr &>(again[static_cast<size_t>(b)]) ==
                static_cast<const RepDiskAddr &>(after[static_cast<size_t>(b)]))
      << b;
  EXPECT_EQ(freeSpace(), freeTwo);

  // Back to one replica: the surplus ones are freed, the data stays.
  const QXfattrChange one = {QX_CHANGE_REPLICATION | QX_RESTRIPE, 0, 1, 0, 0, 0, nullptr};
  ASSERT_EQ(PVXSetQXfattr(oiP, one, &kRoot, &rc), E_OK);
  ASSERT_EQ(ofP->metadata.flushFile(0, WholeFileRange, nullptr, nullptr, nullptr), E_OK);
  const std::vector<fsDiskAddr> single = mappedBlocks(ofP, nBlocks);
  for (int b = 0; b < nBlocks; b++)
  {
    const fsDiskAddr &a = single[static_cast<size_t>(b)];
    ASSERT_EQ(a.nValidDiskAddrs, 1) << b;
    EXPECT_TRUE(d.readSectors(a.da[0].getDiskNum() - 1, static_cast<int64_t>(a.da[0].getSector()), bs / 512) ==
                blockPattern(bs, b))
      << "block " << b;
  }
  EXPECT_EQ(freeSpace(), freeBefore) << "the dropped replicas are free again";
}

// A file past what its inode maps: the data blocks its indirect block maps
// get their second replica (the indirect block, already on two disks,
// stays).
TEST_F(ReplicationChange, ARestripeReachesTheBlocksAnIndirectBlockMaps)
{
  ASSERT_NO_FATAL_FAILURE(twoFailureGroups());
  OpenInstance *oiP = openFile("big");
  ASSERT_NE(oiP, nullptr);
  OpenFile *ofP = oiP->ofP.get();
  const int bs = ofP->metadata.getDataBytesPerFileBlock();
  const int nBlocks = ofP->metadata.dataPtrsPerInode + 3;
  ASSERT_NO_FATAL_FAILURE(writeBlocks(ofP, nBlocks, bs));
  ASSERT_GE(ofP->metadata.getIndirectionLevel(), 2);
  qxfattrReasonCodeInfo rc = {-1, -1, -1};
  const QXfattrChange two = {QX_CHANGE_REPLICATION | QX_RESTRIPE, 0, 2, 0, 0, 0, nullptr};
  ASSERT_EQ(PVXSetQXfattr(oiP, two, &kRoot, &rc), E_OK);
  const std::vector<fsDiskAddr> after = mappedBlocks(ofP, nBlocks);
  for (int b = 0; b < nBlocks; b++)
  {
    const fsDiskAddr &a = after[static_cast<size_t>(b)];
    ASSERT_EQ(a.nValidDiskAddrs, 2) << "block " << b;
    EXPECT_TRUE(d.readSectors(a.da[1].getDiskNum() - 1, static_cast<int64_t>(a.da[1].getSector()), bs / 512) ==
                blockPattern(bs, b))
      << "block " << b;
  }
}

// The disk and sector whose reads fail with an I/O error (disk 0: none),
// and the writes the disks were asked for.
int unreadableDisk = 0;
uint64_t unreadableSector = 0;
int diskWrites = 0;
#ifdef KOVA_TEST_HOOKS
int failingTransfer(const MBDoDiskIOParms *doioP)
{
  if (doioP->op == DiskWrite)
  {
    diskWrites++;
    return 0;
  }
  return doioP->diskAddr.getDiskNum() == unreadableDisk && doioP->diskAddr.getSector() == unreadableSector ? 5 : 0;
}
#endif

StripeGroup *reportSg = nullptr;
int reportFd = -1;
void printReportHere(const BrokenAddrMsg *, const char *dataP, int len, int nInodes)
{
  (void)printIOErrorReport(reportSg, reportFd, false, dataP, len, nInodes, false);
}

class FileRepair : public ReplicationChange
{
 public:
  void SetUp() override
  {
    ReplicationChange::SetUp();
    if (d.sg == nullptr)
      return;
    unreadableDisk = 0;
    diskWrites = 0;
#ifdef KOVA_TEST_HOOKS
    DiskSched::directTransferGateP = failingTransfer;
#endif
  }
  void TearDown() override
  {
#ifdef KOVA_TEST_HOOKS
    DiskSched::directTransferGateP = nullptr;
#endif
    ReplicationChange::TearDown();
  }
  // repairFile as the file's metanode with the inode lock in xw, its
  // report to the tool; the lock mode it left in *modeP.
  Errno repair(OpenFile *ofP, int flags, const SGPoolIdList &pools2, int *modeP = nullptr)
  {
    FSOperation op;
    Errno err = op.CheckSGUse(d.sg);
    if (err == E_OK)
      err = lockAsMetanode(op, ofP, 0x9000000);
    if (err != E_OK)
      return err;
    SGPoolIdList all;
    EXPECT_EQ(all.addToList(AllPoolsId), E_OK);
    {
      // The report printed here, as the traversal's master would.
      reportSg = d.sg;
      reportFd = tool.fd();
      BrokenAddrMsg::sendHookP = printReportHere;
      BrokenAddrMsg msg(BrokenAddrMsg::DefaultSize, d.sg->myAddr, d.sg);
      err = ofP->metadata.repairFile(all, pools2, flags, &op, nullptr, &msg);
      (void)msg.sendReport();
      BrokenAddrMsg::sendHookP = nullptr;
    }
    if (modeP != nullptr)
      *modeP = op.lockmode;
    op.relFileLock();
    return err;
  }
  int64_t freeSubblocks() { return blocks->freeSubblocks(); }
  std::string toolText()
  {
    std::string all;
    for (const std::string &l : tool.lines())
      all += l;
    return all;
  }
};

// The master's printing of a report: a line per replica of each
// unreadable block, in the message's order of fields; in a file-id
// search a line naming the file for a broken address and one per replica
// (the ACL file named as such), and records that claim more than the
// message holds refused after what fit was printed.
TEST_F(FileRepair, AReportPrintsALinePerReplicaAndRefusesRecordsPastItsEnd)
{
  const int64_t bs = d.sg->sgDesc.fullBlockSize;
  RepDiskAddr two;
  two.append(DiskAddr96(1, 4096));
  two.append(DiskAddr96(2, 8192));
  RepDiskAddr broken;
  broken.setBroken();
  BrokenAddrMsg::sendHookP = [](const BrokenAddrMsg *, const char *dataP, int len, int nInodes) {
    (void)printIOErrorReport(reportSg, reportFd, false, dataP, len, nInodes, false);
  };
  reportSg = d.sg;
  reportFd = tool.fd();
  (void)toolText();
  {
    BrokenAddrMsg msg(BrokenAddrMsg::DefaultSize, d.sg->myAddr, d.sg);
    ASSERT_EQ(msg.addDA(40, 2, 3, two), E_OK);
    (void)msg.sendReport();
  }
  BrokenAddrMsg::sendHookP = nullptr;
  const std::string lines = toolText();
  const std::string b3 = std::to_string(3 * bs) + "-" + std::to_string(4 * bs - 1);
  EXPECT_NE(lines.find("  Unreadable bytes " + b3 + " of inode 40 snapId 2 given up: disk "), std::string::npos)
      << lines;
  EXPECT_NE(lines.find(" sector 4096\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find(" sector 8192\n"), std::string::npos) << lines;
  int n = 0;
  for (size_t at = lines.find("Unreadable bytes"); at != std::string::npos; at = lines.find("Unreadable bytes", at + 1))
    n++;
  EXPECT_EQ(n, 2) << lines;

  // A file-id search: the records as a worker sends them.
  auto records = [](int64_t ino, int32_t fileType, const std::vector<RepDiskAddr> &das) {
    std::string b;
    PitIOErrorInode r{ino, 0, static_cast<int32_t>(das.size()), fileType, 0};
    b.append(reinterpret_cast<const char *>(&r), sizeof r);
    for (const RepDiskAddr &da : das)
    {
      PitIOErrorBlock blk;
      memset(&blk, 0, sizeof blk);
      blk.block = -1;
      memcpy(blk.repAddr, static_cast<const void *>(&da), sizeof da);
      b.append(reinterpret_cast<const char *>(&blk), sizeof blk);
    }
    return b;
  };
  std::string data = records(4, 0, {two}) + records(77, 0, {broken}) + records(78, 5, {two});
  EXPECT_EQ(printIOErrorReport(d.sg, tool.fd(), true, data.data(), static_cast<int>(data.size()), 3, false), E_OK);
  EXPECT_EQ(toolText(), "Address 4096 is contained in the ACL Data file (inode 4, snapId 0)\n"
                        "Address 8192 is contained in the ACL Data file (inode 4, snapId 0)\n"
                        "77 -1 0\n"
                        "Address 4096 is contained in the Log File (inode 78, snapId 0)\n"
                        "Address 8192 is contained in the Log File (inode 78, snapId 0)\n");
  // A second record announced but not there: the first is printed.
  data = records(90, 0, {two});
  EXPECT_EQ(printIOErrorReport(d.sg, tool.fd(), true, data.data(), static_cast<int>(data.size()), 2, false), E_INVAL);
  EXPECT_EQ(toolText(), "90 4096 0\n90 8192 0\n");
}

// A block whose old replica cannot be read stops the repair (its flags
// forced back, its new replica given back) unless the repair may give it
// up: then its address becomes broken, its new replica is given back, the
// old one stays allocated (its sectors may be bad) and the tool is told.
TEST_F(FileRepair, AnUnreadableBlockIsGivenUpOnlyWhenAsked)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "the read errors come from a test-build hook of the disk layer";
#endif
  ASSERT_NO_FATAL_FAILURE(twoFailureGroups());
  OpenInstance *oiP = openFile("data");
  ASSERT_NE(oiP, nullptr);
  OpenFile *ofP = oiP->ofP.get();
  const int bs = ofP->metadata.getDataBytesPerFileBlock();
  const int perBlock = d.sg->sgDesc.subblocksPerFullBlock;
  ASSERT_NO_FATAL_FAILURE(writeBlocks(ofP, 3, bs));
  qxfattrReasonCodeInfo rc = {-1, -1, -1};
  ASSERT_EQ(PVXSetQXfattr(oiP, {QX_CHANGE_REPLICATION, 0, 2, 0, 0, 0, nullptr}, &kRoot, &rc), E_OK);
  ASSERT_NE(ofP->metadata.inodeFlagsFromHeader() & IF_illReplicated, 0u);
  // Nothing cached: the copies read the old replicas.
  ASSERT_EQ(ofP->metadata.flushFile(FLUSH_DISCARD, WholeFileRange, nullptr, nullptr, nullptr), E_OK);
  const fsDiskAddr bad = mappedBlock(ofP, 1);
  ASSERT_EQ(bad.nValidDiskAddrs, 1);
  unreadableDisk = bad.da[0].getDiskNum();
  unreadableSector = bad.da[0].getSector();
  const int64_t freeBefore = freeSubblocks();
  SGPoolIdList none;
  (void)toolText();  // the format's lines

  EXPECT_EQ(repair(ofP, REPAIR_REPLICATION, none), KovaErrno(EIO));
  // Block 0 was done; block 1's new replica is free again; the inode,
  // once written, still says the file needs its replicas.
  EXPECT_EQ(freeSubblocks(), freeBefore - perBlock);
  EXPECT_EQ(mappedBlock(ofP, 0).nValidDiskAddrs, 2);
  EXPECT_TRUE(static_cast<const RepDiskAddr &>(mappedBlock(ofP, 1)) == static_cast<const RepDiskAddr &>(bad));
  EXPECT_EQ(mappedBlock(ofP, 2).nValidDiskAddrs, 1);
  ASSERT_EQ(ofP->metadata.flushFile(FLUSH_DISCARD, WholeFileRange, nullptr, nullptr, nullptr), E_OK);
  EXPECT_NE(ofP->metadata.inodeFlagsFromHeader() & IF_illReplicated, 0u);
  EXPECT_EQ(toolText(), "");

  EXPECT_EQ(repair(ofP, REPAIR_REPLICATION | REPAIR_DISCARD_UNREADABLE, none), E_OK);
  EXPECT_TRUE(mappedBlock(ofP, 1).isBroken());
  EXPECT_TRUE(blocks->isAllocated(bad, perBlock)) << "the unreadable replica is not handed out again";
  const fsDiskAddr last = mappedBlock(ofP, 2);
  ASSERT_EQ(last.nValidDiskAddrs, 2);
  for (int r = 0; r < 2; r++)
    EXPECT_TRUE(d.readSectors(last.da[r].getDiskNum() - 1, static_cast<int64_t>(last.da[r].getSector()), bs / 512) ==
                blockPattern(bs, 2))
      << "replica " << r;
  EXPECT_EQ(freeSubblocks(), freeBefore - 2 * perBlock) << "only blocks 0 and 2 took new replicas";
  const std::string said = toolText();
  EXPECT_NE(said.find("  Unreadable bytes " + std::to_string(bs) + "-" + std::to_string(2 * bs - 1) + " of inode " +
                      std::to_string(ofP->getInodeNum()) + " snapId 0 given up: disk "),
            std::string::npos)
    << said;
  EXPECT_NE(said.find(" sector " + std::to_string(unreadableSector) + "\n"), std::string::npos) << said;
}

// A block that must leave a suspended disk while its file names no pool
// has no disk to go to: the repair ends with an error for it and the
// block stays where it was, nothing allocated or freed.
TEST_F(FileRepair, ABlockOfAFileWithoutAPoolGetsAnOrderlyError)
{
  ASSERT_NO_FATAL_FAILURE(twoFailureGroups());
  OpenInstance *oiP = openFile("nopool");
  ASSERT_NE(oiP, nullptr);
  OpenFile *ofP = oiP->ofP.get();
  ASSERT_NO_FATAL_FAILURE(writeBlocks(ofP, 2, ofP->metadata.getDataBytesPerFileBlock()));
  const fsDiskAddr before = mappedBlock(ofP, 0);
  ASSERT_EQ(before.nValidDiskAddrs, 1);
  ofP->metadata.inode.dataPoolIndex = 7;  // no pool of the file system
  d.sg->sgDesc.userFilesExposed = 2;
  const int disk = before.da[0].getDiskNum();
  d.sg->sgDesc.diskDataPP[disk - 1]->status = Suspended;
  const int64_t freeBefore = freeSubblocks();
  SGPoolIdList none;
  const Errno err = repair(ofP, REPAIR_EXPOSED, none);
  d.sg->sgDesc.diskDataPP[disk - 1]->status = InUse;
  ofP->metadata.inode.dataPoolIndex = 0;
  EXPECT_EQ(err, E_NOSPC);
  EXPECT_TRUE(static_cast<const RepDiskAddr &>(mappedBlock(ofP, 0)) == static_cast<const RepDiskAddr &>(before));
  EXPECT_EQ(freeSubblocks(), freeBefore);
}

// Before a walk's file is repaired it must still be the file the walk
// found: its generation (the lower halves only for an old 16-bit one,
// unless any generation is asked for), a pool the run scans when the run
// only restores placement; a file larger than one indirect block maps is
// handed back for a split repair when asked.
TEST_F(FileRepair, AWalksFileIsRepairedOnlyWhileItQualifies)
{
  ASSERT_NO_FATAL_FAILURE(twoFailureGroups());
  OpenInstance *oiP = openFile("walked");
  ASSERT_NE(oiP, nullptr);
  OpenFile *ofP = oiP->ofP.get();
  const int nBlocks = ofP->metadata.dataBlocksPerIndirectBlock + 2;
  ASSERT_NO_FATAL_FAILURE(writeBlocks(ofP, nBlocks, ofP->metadata.getDataBytesPerFileBlock()));
  const FileUID id = fileUIDOf(ofP);
  FileUID otherGen = id, oldGen = id;
  otherGen.gen = Be32(id.gen.get() + 1);
  oldGen.gen = Be32(id.gen.get() & 0xFFFF);
  SGPoolIdList all, other, none;
  ASSERT_EQ(all.addToList(AllPoolsId), E_OK);
  ASSERT_EQ(other.addToList(5), E_OK);
  struct Case
  {
    const char *what;
    FileUID fileId;
    int flags;
    const SGPoolIdList *pools;
    int64_t splitStart;
    Errno want;
    int64_t wantStart, wantBlocks;
  } cases[] = {
    {"its generation", id, REPAIR_REPLICATION, &all, -1, E_OK, -1, 0},
    {"another generation", otherGen, REPAIR_REPLICATION, &all, -1, E_NOT_QUALIFIED, -1, 0},
    {"another generation, any asked for", otherGen, REPAIR_REPLICATION | REPAIR_ANY_GENERATION, &all, -1, E_OK, -1,
     0},
    {"its generation's lower half", oldGen, REPAIR_REPLICATION, &all, -1, E_OK, -1, 0},
    {"placement only, its pool not scanned", id, REPAIR_REPLICATION | REPAIR_UNDER_TRAVERSAL, &other, -1,
     E_NOT_QUALIFIED, -1, 0},
    {"every file, its pool not scanned", id, REPAIR_DELETED_DISKS, &other, -1, E_OK, -1, 0},
    {"a split asked for", id, REPAIR_REPLICATION | REPAIR_SPLIT_LARGE_FILES, &all, -1, E_SPLIT_FILE, 0, nBlocks},
    {"a split asked for, the file a part already", id, REPAIR_REPLICATION | REPAIR_SPLIT_LARGE_FILES, &all, 0,
     E_OK, 0, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    int64_t start = c.splitStart, blocks = 0;
    unsigned current = 1;
    EXPECT_EQ(PVXRepairFile(d.sg, c.pools, &none, c.fileId, c.flags, &start, &blocks, &current, nullptr), c.want);
    EXPECT_EQ(start, c.wantStart);
    EXPECT_EQ(blocks, c.wantBlocks);
    EXPECT_EQ(current, 1u);
  }
}

// One block of inodes: log files and files the flags do not select are
// counted done, a file they select is repaired and counted; a block the
// active file system's inode file does not hold is one error.
TEST_F(FileRepair, ABlockOfInodesCountsItsFilesAndRepairsTheSelectedOnes)
{
  ASSERT_NO_FATAL_FAILURE(twoFailureGroups());
  OpenInstance *oiP = openFile("flagged");
  ASSERT_NE(oiP, nullptr);
  OpenFile *ofP = oiP->ofP.get();
  ASSERT_NO_FATAL_FAILURE(writeBlocks(ofP, 2, ofP->metadata.getDataBytesPerFileBlock()));
  const StripeGroupDesc &g = d.sg->sgDesc;
  LLOpenFile *inodesP = d.sg->fsP->inodeFileP;
  ASSERT_NE(inodesP, nullptr);
  Buffer *bufP = newBuffer(inodesP->dataBytesPerFileBlock, btMetadata, 0, nullptr, 0, 0);
  ASSERT_NE(bufP, nullptr);
  SGPoolIdList all, none;
  ASSERT_EQ(all.addToList(AllPoolsId), E_OK);
  const int32_t block = static_cast<int32_t>(ofP->getInodeNum()) / g.inodesPerBlock;
  // The log files of the block, as the inode file holds them.
  ASSERT_EQ(inodesP->readBlock(block, bufP, LLRB_READLOCK | LLRB_VALIDATE, nullptr, nullptr), E_OK);
  int logs = 0;
  for (int i = 0; i < g.inodesPerBlock; i++)
    logs += IB_status.get(reinterpret_cast<const Inode *>(dataOf(bufP) + static_cast<size_t>(i) * g.inodeSize)->statusLevel) ==
            INODE_LOGFILE;
  // The step runs under a traversal, which lets it go on.
  PitManager *pitP = nullptr;
  ASSERT_EQ(d.sg->pitCreate(-1, d.sg->myAddr, HiResTime::now(), all, none, PitForRestripe, PitUnderTraversal, 1, 1,
                            nullptr, &pitP, PitNoFileset),
            E_OK);
  auto range = [&](int32_t start, ErrorDetails *eP) {
    return RepairInodeRange(d.sg, &all, &none, &start, 0, g.inodesPerBlock, nullptr, nullptr, bufP,
                            REPAIR_REPLICATION | REPAIR_UNDER_TRAVERSAL, eP, nullptr);
  };
  // Only files whose own flags say so are candidates.
  d.sg->sgDesc.userFilesIllReplicated = RepairStateSome;
  ErrorDetails plain;
  EXPECT_EQ(range(block * g.inodesPerBlock, &plain), E_OK);
  // The file, not selected, counts as done; so do the log files.
  EXPECT_EQ(plain.total, logs + 1);
  EXPECT_EQ(plain.ok, logs + 1);

  qxfattrReasonCodeInfo rc = {-1, -1, -1};
  ASSERT_EQ(PVXSetQXfattr(oiP, {QX_CHANGE_REPLICATION, 0, 2, 0, 0, 0, nullptr}, &kRoot, &rc), E_OK);
  ASSERT_EQ(ofP->metadata.flushFile(0, WholeFileRange, nullptr, nullptr, nullptr), E_OK);
  ErrorDetails flagged;
  EXPECT_EQ(range(block * g.inodesPerBlock, &flagged), E_OK);
  EXPECT_EQ(flagged.total, logs + 1);
  EXPECT_EQ(flagged.ok, logs + 1);
  EXPECT_EQ(mappedBlock(ofP, 1).nValidDiskAddrs, 2) << "the flagged file was repaired";

  ErrorDetails beyond;
  const int32_t past = static_cast<int32_t>(inodesP->nBlocks() + 3) * g.inodesPerBlock;
  const Errno err = range(past, &beyond);
  EXPECT_NE(err, E_OK);
  EXPECT_EQ(beyond.total, 1);
  EXPECT_EQ(beyond.other, 1);
  EXPECT_EQ(beyond.err, err);
  d.sg->pitRelease(pitP);
  // Without a traversal the step stops at once.
  ErrorDetails none2;
  EXPECT_EQ(range(block * g.inodesPerBlock, &none2), E_PIT_NO_WORK);
  EXPECT_EQ(none2.total, 0);
  delete bufP;
}

// Whether the file system's cache holds the file of inode ino.
bool cached(StripeGroup *sgP, int32_t ino)
{
  bool found = false;
  FileListIterator it(sgP->fsP.get());
  while (OpenFile *ofP = it.getNextAndHold())
  {
    found = found || static_cast<int32_t>(ofP->getInodeNum()) == ino;
    ofP->mutex.acquire();
    ofP->cacheObjReleM();
  }
  return found;
}

// A walk's repair of a file nobody had cached leaves it uncached again;
// a file open elsewhere stays.
TEST_F(FileRepair, AFileTheRepairBroughtIntoTheCacheLeavesIt)
{
  ASSERT_NO_FATAL_FAILURE(twoFailureGroups());
  OpenInstance *keptP = openFile("kept");
  OpenInstance *goneP = openFile("gone");
  ASSERT_NE(keptP, nullptr);
  ASSERT_NE(goneP, nullptr);
  for (OpenInstance *oiP : {keptP, goneP})
    ASSERT_NO_FATAL_FAILURE(writeBlocks(oiP->ofP.get(), 2, oiP->ofP->metadata.getDataBytesPerFileBlock()));
  const FileUID kept = fileUIDOf(keptP->ofP.get()), gone = fileUIDOf(goneP->ofP.get());
  // "gone" closed and dropped from the cache.
  OpenFile *ofP = goneP->ofP.get();
  opened.erase(std::find(opened.begin(), opened.end(), goneP));
  ofP->mutex.acquire();
  ofP->cacheObjHoldM();
  ofP->mutex.release();
  ASSERT_EQ(goneP->deleteOpenInstance(), E_OK);
  ASSERT_EQ(RemoveOpenFile(ofP, 0), E_OK);
  ofP->mutex.acquire();
  ofP->cacheObjReleM();
  ASSERT_FALSE(cached(d.sg, gone.inodeNum));

  d.sg->sgDesc.userFilesIllReplicated = 2;
  SGPoolIdList all, none;
  ASSERT_EQ(all.addToList(AllPoolsId), E_OK);
  for (const FileUID &id : {kept, gone})
  {
    unsigned current = 1;
    EXPECT_EQ(PVXRepairFile(d.sg, &all, &none, id, REPAIR_REPLICATION, nullptr, nullptr, &current, nullptr), E_OK)
      << id.inodeNum;
  }
  EXPECT_FALSE(cached(d.sg, gone.inodeNum));
  EXPECT_TRUE(cached(d.sg, kept.inodeNum));
}

// A file none of whose conditions the flags select is left as it was:
// no lock change, no write; a forced pool deletion of the file's pool
// leaves it without a pool.
TEST_F(FileRepair, NothingSelectedChangesNothingAndAForcedPoolDeletionUnsetsThePool)
{
  ASSERT_NO_FATAL_FAILURE(twoFailureGroups());
  OpenInstance *oiP = openFile("plain");
  ASSERT_NE(oiP, nullptr);
  OpenFile *ofP = oiP->ofP.get();
  ASSERT_NO_FATAL_FAILURE(writeBlocks(ofP, 2, ofP->metadata.getDataBytesPerFileBlock()));
  ASSERT_EQ(ofP->metadata.inodeFlagsFromHeader() & (IF_illReplicated | IF_exposed | IF_unbalanced), 0u);
  SGPoolIdList none, system;
  ASSERT_EQ(system.addToList(0), E_OK);
  diskWrites = 0;
  int mode = -1;
  EXPECT_EQ(repair(ofP, REPAIR_REPLICATION | REPAIR_EXPOSED | REPAIR_REBALANCE | REPAIR_MISSED_UPDATES, none, &mode),
            E_OK);
  EXPECT_EQ(mode, lm_xw);
#ifdef KOVA_TEST_HOOKS
  EXPECT_EQ(diskWrites, 0);  // counted by a test-build hook of the disk layer
#endif
  // Only a forced deletion of another pool: nothing selected either.
  SGPoolIdList other;
  ASSERT_EQ(other.addToList(5), E_OK);
  EXPECT_EQ(repair(ofP, REPAIR_DELETE_POOLS_FORCED, other, &mode), E_OK);
  EXPECT_EQ(mode, lm_xw);
  EXPECT_EQ(ofP->metadata.getDataPoolIndex(), 0);

  EXPECT_EQ(repair(ofP, REPAIR_DELETE_POOLS_FORCED, system), E_OK);
  EXPECT_EQ(ofP->metadata.getDataPoolIndex(), 255);
}

// An indirect block dirty in the cache whose one replica is on a disk
// deleted as lost (the data blocks keep a replica on the disk that
// stays): the cached copy is the block.
class FileRepairLostIndirect : public FileRepair
{
 protected:
  OpenFile *ofP = nullptr;
  int bs = 0;
  int nBlocks = 0;
  fsDiskAddr old;
  SGDiskData *lost = nullptr;

  void TearDown() override
  {
    if (lost != nullptr)
      diskBack();
    FileRepair::TearDown();
  }

  void diskBack()
  {
    lost->status = InUse;
    lost->availability = DiskAvailable;
    d.sg->nDiskStatusChanges++;
    lost = nullptr;
  }

  void dirtyIndirectOnALostDisk()
  {
    // The class state a missed update is recorded with, as the daemon's
    // start makes it.
    ASSERT_EQ(FileMetadata::classInit(), E_OK);
    ASSERT_NO_FATAL_FAILURE(twoFailureGroups());
    OpenInstance *oiP = openFile("lostind");
    ASSERT_NE(oiP, nullptr);
    ofP = oiP->ofP.get();
    FileMetadata &m = ofP->metadata;
    bs = m.getDataBytesPerFileBlock();
    nBlocks = m.dataPtrsPerInode + 3;
    // The block's one replica away from this node's log, which has one
    // replica: the log stays writable while the block's disk is lost.
    const int logDisk = static_cast<int>(d.sg->sgDesc.logDataP[0].da.getDiskNum());
    qxfattrReasonCodeInfo rc = {-1, -1, -1};
    ASSERT_EQ(PVXSetQXfattr(oiP, {QX_CHANGE_REPLICATION, 0, 1, 0, 1, 0, nullptr}, &kRoot, &rc), E_OK);
    blocks->onlyDisks = {logDisk == 1 ? 2 : 1};
    ASSERT_NO_FATAL_FAILURE(writeBlocks(ofP, nBlocks, bs));
    blocks->onlyDisks.clear();
    ASSERT_GE(m.getIndirectionLevel(), 2);
    ASSERT_EQ(PVXSetQXfattr(oiP, {QX_CHANGE_REPLICATION | QX_RESTRIPE, 0, 2, 0, 1, 0, nullptr}, &kRoot, &rc), E_OK);
    ASSERT_EQ(m.flushFile(0, WholeFileRange, nullptr, nullptr, nullptr), E_OK);

    indBlockDesc *ibdP = firstIndirect();
    ASSERT_NE(ibdP, nullptr);
    old = ibdP->assignedIndDA;
    ASSERT_EQ(old.nValidDiskAddrs, 1);
    ASSERT_NE(static_cast<int>(old.da[0].getDiskNum()), logDisk) << "the block shares a disk with the log";
    m.markIndDirty(ibdP);
    m.releaseIndirectBlock(ibdP);
    SGDiskData *disk = old.da[0].getDiskNum() >= 1 ? d.sg->sgDesc.diskDataPP[old.da[0].getDiskNum() - 1] : nullptr;
    ASSERT_NE(disk, nullptr);
    lost = disk;
    lost->status = BeingDeletedP;
    lost->availability = DiskUnavailable;
    d.sg->nDiskStatusChanges++;
  }

  indBlockDesc *firstIndirect()
  {
    indBlockDesc *ibdP = nullptr;
    EXPECT_EQ(ofP->metadata.accessNextIndBlock(1, 0, 1, &ibdP), E_OK);
    return ibdP;
  }

  // The repair of the deletion writes the block to the other disk and
  // points the inode there; every block it maps reads back once the cache
  // is dropped.
  void repairMovesIt()
  {
    FileMetadata &m = ofP->metadata;
    SGPoolIdList none;
    const Errno err = repair(ofP, REPAIR_DELETED_DISKS, none);
    diskBack();
    ASSERT_EQ(err, E_OK) << toolText();
    ASSERT_EQ(m.flushFile(FLUSH_DISCARD, WholeFileRange, nullptr, nullptr, nullptr), E_OK);
    indBlockDesc *ibdP = firstIndirect();
    ASSERT_NE(ibdP, nullptr);
    const fsDiskAddr moved = ibdP->assignedIndDA;
    m.releaseIndirectBlock(ibdP);
    ASSERT_EQ(moved.nValidDiskAddrs, 1);
    EXPECT_NE(moved.da[0].getDiskNum(), old.da[0].getDiskNum()) << "the indirect block is still on the lost disk";
    EXPECT_FALSE(blocks->isAllocated(old, d.sg->sgDesc.subblocksPerIndBlock)) << "the old space was not given back";
    for (int b = 0; b < nBlocks; b++)
    {
      const fsDiskAddr a = mappedBlock(ofP, b);
      ASSERT_GE(a.nValidDiskAddrs, 1) << "block " << b;
      ASSERT_FALSE(a.isBroken()) << "block " << b;
      int r = 0;
      while (r + 1 < a.nValidDiskAddrs && a.da[r].getDiskNum() == old.da[0].getDiskNum())
        r++;
      EXPECT_TRUE(d.readSectors(a.da[r].getDiskNum() - 1, static_cast<int64_t>(a.da[r].getSector()), bs / 512) ==
                  blockPattern(bs, b))
        << "block " << b;
    }
  }
};

TEST_F(FileRepairLostIndirect, ADirtyIndirectBlockOnALostDiskMovesFromTheCache)
{
  ASSERT_NO_FATAL_FAILURE(dirtyIndirectOnALostDisk());
  ASSERT_NO_FATAL_FAILURE(repairMovesIt());
}

// Before the repair reaches it, every write-back that meets the block
// (a flush that writes indirect blocks, the release's flush, a steal of
// its buffer) keeps it dirty in the cache for the repair: no error for
// the flush, no panic, and the inode records the missed update.
TEST_F(FileRepairLostIndirect, WriteBacksBeforeTheRepairKeepTheBlockDirtyForIt)
{
  ASSERT_NO_FATAL_FAILURE(dirtyIndirectOnALostDisk());
  FileMetadata &m = ofP->metadata;
  const int flushes[] = {FLUSH_WRITE_INDIRECTS, FLUSH_FREE_SURPLUS | FLUSH_DISCARD};
  for (int options : flushes)
  {
    EXPECT_EQ(m.flushFile(options, WholeFileRange, nullptr, nullptr, nullptr), E_OK) << "options " << options;
    EXPECT_FALSE(d.sg->isPanicked()) << "options " << options;
  }
  indBlockDesc *ibdP = firstIndirect();
  ASSERT_NE(ibdP, nullptr);
  Buffer *bufP = ibdP->bufferP.get();
  m.releaseIndirectBlock(ibdP);
  uint16_t seq = 0;
  EXPECT_NE(ibdP->stealIndirect(bufP, 0, 1, &seq), E_OK) << "the buffer of a block kept for the repair was stolen";
  EXPECT_FALSE(d.sg->isPanicked()) << "the steal panicked the file system";
  ibdP = firstIndirect();
  ASSERT_NE(ibdP, nullptr);
  EXPECT_NE(__atomic_load_n(&ibdP->indDirty, __ATOMIC_SEQ_CST), 0) << "the block is no longer dirty";
  EXPECT_TRUE(ibdP->bufferP.get() == bufP) << "the cached copy went";
  EXPECT_TRUE(static_cast<const RepDiskAddr &>(ibdP->assignedIndDA) == static_cast<const RepDiskAddr &>(old));
  m.releaseIndirectBlock(ibdP);
  EXPECT_NE(m.committedInodeFlags & IF_metaUpdateMiss, 0u) << "no missed update recorded";
  ASSERT_NO_FATAL_FAILURE(repairMovesIt());
}

TEST_F(ReplicationChange, TheRequestRecordCarriesTheNameAndGetsTheReasonBack)
{
  stockInstances(16);
  OpenInstance *oiP = openFile("f");
  ASSERT_NE(oiP, nullptr);
  struct Case
  {
    const char *what;
    bool active;
    OpenInstance *oiP;
    const char *name;
    int32_t nameLen;
    Errno want;
    uint32_t reason;
  };
  const Case cases[] = {
    {"daemon not serving", false, oiP, "nosuch", 6, E_XVFS_STALE, 0},
    {"no instance", true, nullptr, "nosuch", 6, E_INVAL, 0},
    {"a length that is not the name's", true, oiP, "nosuch", 3, E_INVAL, 0},
    {"a negative length", true, oiP, "", -1, E_INVAL, 0},
    {"a name that does not end in its field", true, oiP, nullptr, MB_NAME_BYTES, E_INVAL, 0},
    {"an unknown pool", true, oiP, "nosuch", 6, 244, 7},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    auto *p = record<MBSetQXfattrFileParms>(17);
    p->oiP = c.oiP;
    p->args[0] = QX_CHANGE_POOL;
    p->args[6] = c.nameLen;
    if (c.name != nullptr)
      strcpy(p->argString, c.name);
    else
      memset(p->argString, 'x', sizeof p->argString);
    p->credArea = cred(0, 0);
    p->credP = &p->credArea;
    p->reasonCodes[0] = 99;
    shSeg()->daemonActive = c.active ? 1 : 0;
    HandleMBSetQXfattrFile(&p->hdr);
    shSeg()->daemonActive = 1;
    EXPECT_EQ(p->result, c.want);
    EXPECT_EQ(p->reasonCodes[0], c.reason);
    freeRecord(p);
  }
}

}  // namespace
