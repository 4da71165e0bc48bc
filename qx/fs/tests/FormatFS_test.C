// The low-level format of a small file system on two 64 MiB file disks,
// read back from the disks: the descriptor fields it writes, the reserved
// files at their inode numbers, the inode map free from the first user
// inode and the block map marking what the format used; its refusals of
// bad parameters; the size texts and the advice it prints.
#include <gtest/gtest.h>
#include <string.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qx/cfgmgr/tests/CmdToolPeer.h"
#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Checksum.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/fs/acl/AclBlock.h"
#include "qx/fs/DeferredDeletions.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/fs/BlockCheck.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/NamespaceOps.h"
#include "qx/fs/OpenFileObjTypes.h"
#include "qx/fs/OpenInstance.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/kernext/kx.h"
#include "qx/tm/ClientToken.h"
#include "qx/fs/FilesetFile.h"
#include "qx/fs/FilesetRecord.h"
#include "qx/fs/FilesetUpgrade.h"
#include "qx/fs/alloc/FileAllocator.h"
#include "qx/fs/alloc/FsBlockAllocator.h"
#include "qx/fs/FileSystem.h"
#include "qx/pc/PolicyCmds.h"
#include "qx/pc/PolicyFile.h"
#include "qx/pc/PolicyPelix.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/tests/formatTestSetup.h"
#include "qx/fs/Direct.h"
#include "qx/fs/DirLayout.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/PVXFormat.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloc/AllocSummaryFile.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloc/tests/scriptedAllocMgr.h"
#include "qx/fs/alloci/InodeAllocRecord.h"
#include "qx/fs/alloci/InodeAllocHashTab.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/formatFiles.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/metadata/tests/bitmapBlockAllocator.h"
#include "qx/fs/metadata/tests/llFileTestSupport.h"
#include "qx/log/tests/logTestSupport.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/MountList.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "tests/support/Eventually.h"

namespace {

const int kFormatInode = 512;
const int kFormatBlock = 16384;
const int64_t kFormatDiskBytes = 64LL << 20;
const uint32_t kFormatInode0Sector = 32;
const int64_t kDescSector = 8;

struct Params
{
  int nNodes = 8;
  int metaReplicas = 2;
  int dataReplicas = 1;
  int fgs[2] = {1, 2};
  int32_t maxInodes = 20000;
};

// A creation child's trigger point, and the disks it works on when its
// parent restarts from them: "point [disk1 disk2]".
const char kStopEnv[] = "KOVA_POOL_CREATE_STOP";

class FormatFSTest : public ::testing::Test
{
 protected:
  LogTestDisks d;
  std::string paths[2];
  CmdToolPeer tool;

  void SetUp() override
  {
    ASSERT_NO_FATAL_FAILURE(startFormatLayerForTests(false));
    std::string point;
    if (const char *child = getenv(kStopEnv))
      std::istringstream(child) >> point >> paths[0] >> paths[1];
    for (auto &p : paths)
      if (p.empty())
        p = makeTempDisk(kFormatDiskBytes);
  }
  void TearDown() override
  {
    closeFS();
    d.tearDown(true);
  }

  // The descriptor and disks as the create command prepares them.
  void prepare(const Params &p)
  {
    d.setUp(kFormatInode, kFormatBlock, 12, paths);
    StripeGroupDesc &g = d.sg->sgDesc;
    g.origFmtVersion = g.curFmtVersion = 903;
    g.subblockSize = 512;
    g.subblocksPerFullBlock = 32;
    g.subblocksPerInodeBlock = g.subblocksPerAllocMapBlock = g.subblocksPerIAllocMapBlock = 32;
    g.subblocksPerDirBlock = 32;
    g.indirectBlockSize = 4096;
    g.metadataAtomicSectorSize = 512;
    g.logFileSize = 256 << 10;
    g.nNodes = p.nNodes;
    g.defaultMetadataReplicas = p.metaReplicas;
    g.defaultMaxMetadataReplicas = 2;
    g.defaultDataReplicas = p.dataReplicas;
    g.defaultMaxDataReplicas = 2;
    g.avgFileSize = 1 << 20;
    g.maxInodes = p.maxInodes;
    g.filesetMetadataFileInode = -1;
    g.xAttrFileInode = -1;
    g.policyInode = -1;
    for (int i = 0; i < 2; i++)
    {
      SGDiskData *r = g.diskDataPP[i];
      r->failureGroupId = p.fgs[i];
      r->inode0Sector = kFormatInode0Sector;
      r->nSectors = kFormatDiskBytes / 512;
      r->storagePoolId = 0;
    }
    ASSERT_EQ(g.initStoragePools(8), E_OK);
    ASSERT_EQ(g.calcStripeGroupParms1(-1), E_OK);
    ASSERT_EQ(g.calcStripeGroupParms2(0), E_OK);
    g.maxAllowedReplicas = 2;
    d.sg->myAddr = NodeAddr(3);
    // The create command's stripe group: its disks open, being formatted,
    // the command's use held.
    d.sg->sgOpen = 1;
    d.sg->beingFormatted = 1;
    SGTableMutex().acquire();
    d.sg->useCount = 1;
    SGTableMutex().release();
    // The page pool of the disk tests keeps no mount list of its own.
    if (PagePoolP->mountList() == nullptr)
      PagePoolP->setMountList(new MountList(nullptr));
  }

  // What the format left open, closed as the stripe group's last use
  // closes it: both halves, the second with the use count at 0.
  void closeFS()
  {
    if (d.sg == nullptr || d.sg->fsP.isNull())
      return;
    // A file system a test panicked closes with 666.
    Errno prepared = PVXCloseFSPrepare(d.sg);
    EXPECT_EQ(prepared, d.sg->isPanicked() ? E_PANIC : E_OK);
    SGTableMutex().acquire();
    const int uses = d.sg->useCount;
    d.sg->useCount = 0;
    EXPECT_EQ(PVXCloseFSFinish(d.sg), E_OK);
    d.sg->useCount = uses;
    SGTableMutex().release();
    EXPECT_EQ(PVXCloseLog(d.sg, prepared), E_OK);
    EXPECT_EQ(d.sg->fsP.get(), nullptr);
    EXPECT_EQ(d.sg->allocSetP.get(), nullptr);
  }

  RepDiskAddr inodeBlockAddr(int64_t n)
  {
    RepDiskAddr da;
    EXPECT_EQ(d.sg->fsP->inodeFileP->getBlockAddr(n, &da, LLOpenFile::gbaMayRead), E_OK);
    return da;
  }
  // Block n of the inode file as the first replica holds it.
  std::string inodeBlock(int64_t n)
  {
    RepDiskAddr da = inodeBlockAddr(n);
    return d.readSectors(da.da[0].getDiskNum() - 1, static_cast<int64_t>(da.da[0].getSector()), kFormatBlock / 512);
  }

  // An inode's record as the inode file on disk holds it (inode 0's own
  // inode lies at the disks' inode sector).
  std::string readInode(int inodeNum)
  {
    if (inodeNum == 0)
      return d.readSectors(0, kFormatInode0Sector, 1);
    const int perBlock = kFormatBlock / kFormatInode;
    return inodeBlock(inodeNum / perBlock).substr(static_cast<size_t>(inodeNum % perBlock) * kFormatInode, kFormatInode);
  }
  int statusOf(int inodeNum) { return readInode(inodeNum)[8] & 7; }

  // Whether a disk's sector is free in the pool map on disk.
  bool sectorFree(int diskNum, int64_t sector, int poolIndex = 0)
  {
    SGAllocMap *map = d.sg->allocSetP->poolMapP[poolIndex];
    int pool = -1, sub = -1;
    RegionId r = 0;
    EXPECT_EQ(SGAllocSet::diskSector2AllocSubblk(sector, diskNum, d.sg, &pool, &r, &sub), E_OK);
    // Records lie in whole sectors, none across blocks.
    EXPECT_EQ(pool & 0xFFFF, poolIndex);
    const int64_t recSectors = (d.sg->sgDesc.poolDataP[poolIndex].bytesPerAllocSegment + 511) / 512;
    const int64_t perBlock = kFormatBlock / 512 / recSectors;
    const int32_t rec = AllocSegment::recordNumber(r, 0, map->nRegions);
    RepDiskAddr da;
    EXPECT_EQ(map->allocFileP->getBlockAddr(rec / perBlock, &da, LLOpenFile::gbaMayRead), E_OK);
    std::string img = d.readSectors(da.da[0].getDiskNum() - 1,
                                    static_cast<int64_t>(da.da[0].getSector()) + rec % perBlock * recSectors,
                                    static_cast<int>(recSectors));
    Bit bit = ZeroBit;
    EXPECT_EQ(d.sg->sgDesc.diskDataPP[diskNum - 1]->suballoc.testSubblock(
                  sub, reinterpret_cast<const SuballocData *>(img.data()), &bit),
              E_OK);
    return bit == OneBit;
  }

  std::vector<std::string> output() { return tool.lines(); }
  static bool has(const std::vector<std::string> &lines, const std::string &text)
  {
    for (const auto &l : lines)
      if (l == text)
        return true;
    return false;
  }
};

TEST_F(FormatFSTest, FormatOfTwoDisksInTwoFailureGroupsReadBack)
{
  prepare(Params());
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(PVXFormat(d.sg, tool.fd()), E_OK);
  const StripeGroupDesc &g = d.sg->sgDesc;

  // The messages in order (the progress lines of the inode file's writing
  // come every 5 seconds only: none on so small a file).
  std::vector<std::string> lines = output();
  std::vector<std::string> order = {"Disks up to size ", "Creating Inode File\n", "Creating Allocation Maps\n", "Clearing Inode Allocation Map\n",
                                    "Clearing Block Allocation Map\n"};
  size_t at = 0;
  for (const auto &l : lines)
    if (at < order.size() && l.compare(0, order[at].size(), order[at]) == 0)
      at++;
  EXPECT_EQ(at, order.size()) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines.size() > 0 && lines[0].find("can be added to storage pool 'system'.\n") != std::string::npos);

  // The descriptor.
  EXPECT_EQ(g.nAddReservedInodes, 4000);
  EXPECT_EQ(g.addReservedInodeNum, 8);
  EXPECT_EQ(g.nLogDataItems, 2);
  EXPECT_EQ(g.maxLogGroupNum, 1);
  EXPECT_EQ(g.logDataVersion, 1);
  EXPECT_EQ(g.filesetMetadataFileInode, 8);
  EXPECT_EQ(g.xAttrFileInode, 5);
  EXPECT_EQ(g.poolDataP[0].allocMapInode, 1);
  EXPECT_EQ(g.poolDataP[0].poolStatus, PoolValid) << "the maps' format makes the pool valid";
  for (int32_t f : {g.userFilesUnbalanced, g.metaFilesUnbalanced, g.userFilesIllReplicated,
                    g.metaFilesIllReplicated, g.userFilesExposed, g.metaFilesExposed})
    EXPECT_EQ(f, 1);
  std::vector<int> logDisks;
  for (int i = 0; i < 2; i++)
  {
    const SGLogData &l = g.logDataP[i];
    EXPECT_EQ(l.logGroupNum, 1) << i;
    EXPECT_EQ(l.logInodeNum, 6 + i);
    EXPECT_GT(l.nSectors, 0);
    logDisks.push_back(l.da.getDiskNum());
  }
  EXPECT_NE(logDisks[0], logDisks[1]) << "one log in each failure group";
  // inode0Addr: the inode sector of each disk holding block 0 of the inode file.
  ASSERT_EQ(g.inode0Addr.nValidDiskAddrs, 2);
  for (int r = 0; r < 2; r++)
    EXPECT_EQ(g.inode0Addr.da[r].getSector(), kFormatInode0Sector);
  EXPECT_NE(g.inode0Addr.da[0].getDiskNum(), g.inode0Addr.da[1].getDiskNum());

  // The reserved files: status 3, the logs 5.
  for (int ino : {0, 1, 2, 4, 5, 8})
    EXPECT_EQ(statusOf(ino), INODE_RESERVED) << ino;
  // The root directory is the users' own: a directory with two links.
  std::string root = readInode(3);
  EXPECT_EQ(root[8] & 7, INODE_USERFILE);
  EXPECT_EQ(LoadBe32(&root[offsetof(Inode, mode)]), 0x41EDu);
  EXPECT_EQ(LoadBe16(&root[offsetof(Inode, nlink)]), 2u);
  // Generation 1 as stored (0x1000000 read in host order), the one its
  // own ".." names.
  GenNum rootGen;
  memcpy(&rootGen, &root[offsetof(Inode, generation)], sizeof rootGen);
  EXPECT_EQ(rootGen.get(), 1u);
  {
    // Block 0 of the root directory: a sound block whose only entry is
    // "..", naming the root itself; readers supply "." themselves.
    DirLayout dl;
    dl.init(&g, g.subblocksPerDirBlock);
    DiskAddrContainer dac;
    dac.init(&root[static_cast<size_t>(Inode::getHeaderLen(&g))], g.diskAddrSize, g.getDiskAddrsPerInode());
    RepDiskAddr a;
    a.getFromArray(&dac, 0, static_cast<uint8_t>(root[offsetof(Inode, maxDataReplicas)]));
    ASSERT_GE(a.nValidDiskAddrs, 1);
    std::string blk = d.readSectors(a.da[0].getDiskNum() - 1, static_cast<int64_t>(a.da[0].getSector()),
                                    dl.dirBlockSize / 512);
    FileUID rootUid;
    rootUid.inodeNum = 3;
    rootUid.gen = rootGen.gen;
    Direct dir;
    ASSERT_EQ(dir.dinitContig(&dl, d.sg, rootUid, 0, blk.data(), static_cast<int>(blk.size()), 0, 0), E_OK);
    EXPECT_EQ(dir.check(), 0);
    FileUID found;
    uint32_t mode = 0;
    int64_t ov = 0;
    ASSERT_EQ(dir.dsearch("..", foldName(".."), &found, &mode, &ov, nullptr, 0), E_OK);
    EXPECT_EQ(found.inodeNum, 3);
    EXPECT_EQ(found.gen, rootGen.gen);
    EXPECT_EQ(dir.dsearch(".", foldName("."), &found, &mode, &ov, nullptr, 0), E_NOENT);
    int cursor = 0, junction = 0, entries = 0;
    char name[MAX_DIR_NAME + 1];
    while (dir.getEntry(&cursor, &found, name, &junction) == E_OK)
      entries++;
    EXPECT_EQ(entries, 1);
  }
  {
    // Block 0 of the ACL data file: the header and one free run, which
    // the mount's and the store's checks accept.
    std::string acl = readInode(4);
    DiskAddrContainer dac;
    dac.init(&acl[static_cast<size_t>(Inode::getHeaderLen(&g))], g.diskAddrSize, g.getDiskAddrsPerInode());
    RepDiskAddr a;
    a.getFromArray(&dac, 0, static_cast<uint8_t>(acl[offsetof(Inode, maxDataReplicas)]));
    ASSERT_GE(a.nValidDiskAddrs, 1);
    const uint32_t bytes = static_cast<uint32_t>(g.subblocksPerFullBlock) * g.subblockSize;
    std::string blk = d.readSectors(a.da[0].getDiskNum() - 1, static_cast<int64_t>(a.da[0].getSector()),
                                    static_cast<int>(bytes / 512));
    uint32_t collected = 1;
    EXPECT_EQ(aclCheckHeader(blk.data(), bytes, &collected), E_OK);
    EXPECT_EQ(collected, 0u);
    EXPECT_EQ(aclCheckBlock(blk.data(), 0, bytes), E_OK);
    EXPECT_EQ(LoadBe32(&blk[36]), aclUsableBytes(bytes) - 32) << "one run from byte 32";
  }
  for (int ino : {6, 7})
    EXPECT_EQ(statusOf(ino), INODE_LOGFILE) << ino;
  // The extended-attribute file: 32 subblocks of 512 bytes a block.
  EXPECT_EQ(IB_fblockSize.get(static_cast<uint8_t>(readInode(5)[10])), 5);

  // Free inodes (here 20 and 31 of block 0, 33 and 63 of block 1):
  // status 0, generation 1, not checksummed; inode 0's slot of block 0
  // reserved.
  std::string b0 = inodeBlock(0), b1 = inodeBlock(1);
  EXPECT_EQ(b0[8] & 7, INODE_RESERVED);
  for (const std::string *b : {&b0, &b1})
    for (int slot : {20, 31})
    {
      const char *p = b->data() + slot * kFormatInode;
      EXPECT_EQ(p[8] & 7, 0);
      EXPECT_EQ(LoadBe32(p + offsetof(Inode, checksum)), NoChecksumWord);
      EXPECT_EQ(LoadBe32(p + offsetof(Inode, generation)), 1u);
      EXPECT_EQ(LoadBe64(p + offsetof(Inode, fileSize)), 0u);
    }

  // The inode map: every inode below 4008 in use, from 4008 on free.
  FileSystem *fs = d.sg->fsP.get();
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(formatFirstUserInode(g), 4008);
  // The maximum asked for (-N 20000) counts user files: the added
  // reserved range comes on top of it.
  EXPECT_GE(g.maxInodes - FormatAddReservedInodes, 20000);
  FatBit st = -1;
  for (int32_t ino : {0, 5, 8, 4007})
  {
    ASSERT_EQ(fs->inodeMapP->queryInode(ino, &st), E_OK);
    EXPECT_EQ(st, 0) << ino;
  }
  ASSERT_EQ(fs->inodeMapP->queryInode(4008, &st), E_OK);
  EXPECT_EQ(st, 3);

  // The block map: the inode file's first block in use, the disk's last
  // block free.
  RepDiskAddr block0 = inodeBlockAddr(0);
  for (int r = 0; r < 2; r++)
  {
    int dn = block0.da[r].getDiskNum();
    EXPECT_FALSE(sectorFree(dn, static_cast<int64_t>(block0.da[r].getSector()))) << r;
    EXPECT_TRUE(sectorFree(dn, kFormatDiskBytes / 512 - 32)) << r;
  }
}

TEST_F(FormatFSTest, ASecondPoolGetsItsMapAfterTheLogsAndMovesTheFilesetFile)
{
  // Disk 1 in the system pool for metadata, disk 2 in pool "data" for data
  // only; one replica, so one log.
  Params p;
  p.metaReplicas = 1;
  prepare(p);
  ASSERT_FALSE(HasFatalFailure());
  StripeGroupDesc &g = d.sg->sgDesc;
  int dataPool = -1;
  ASSERT_EQ(g.createStoragePool(d.sg, "data", &dataPool), E_OK);
  g.diskDataPP[1]->storagePoolId = dataPool;
  g.diskDataPP[1]->holdsMetadata = 0;
  ASSERT_EQ(g.calcStripeGroupParms2(0), E_OK);
  ASSERT_EQ(PVXFormat(d.sg, tool.fd()), E_OK);
  std::vector<std::string> lines = output();
  EXPECT_TRUE(lines.size() > 1 && lines[1].find("can be added to storage pool 'data'.\n") != std::string::npos)
      << ::testing::PrintToString(lines);
  const int i = dataPool & 0xFFFF;
  EXPECT_EQ(g.nLogDataItems, 1);
  EXPECT_EQ(g.poolDataP[0].allocMapInode, 1);
  EXPECT_EQ(g.poolDataP[i].allocMapInode, 7) << "nLogs + 6";
  // The open gave the pool (its id carries a generation) its map, over
  // its file.
  SGAllocMap *dataMap = d.sg->allocSetP->poolMapP[i];
  ASSERT_NE(dataMap, nullptr);
  ASSERT_NE(dataMap->allocFileP, nullptr);
  EXPECT_EQ(dataMap->allocFileP->inodeNum, 7);
  EXPECT_EQ(dataMap->poolId, dataPool);
  EXPECT_EQ(g.filesetMetadataFileInode, 8);
  EXPECT_EQ(g.addReservedInodeNum, 7);
  EXPECT_EQ(formatFirstUserInode(g), 1 + 4006);
  EXPECT_EQ(statusOf(7), INODE_RESERVED);
  EXPECT_EQ(g.logDataP[0].da.getDiskNum(), 1) << "the log on the metadata disk";
  FatBit st = -1;
  ASSERT_EQ(d.sg->fsP->inodeMapP->queryInode(4006, &st), E_OK);
  EXPECT_EQ(st, InodeUsedBit);
  ASSERT_EQ(d.sg->fsP->inodeMapP->queryInode(4007, &st), E_OK);
  EXPECT_EQ(st, InodeFreeBit);
}

TEST_F(FormatFSTest, InOneFailureGroupEveryDiskGetsALogBeforeAnyGetsASecond)
{
  // Ten nodes, one replica: ten logs over the two disks of one group.
  Params p;
  p.nNodes = 10;
  p.metaReplicas = 1;
  p.fgs[1] = 1;
  prepare(p);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(PVXFormat(d.sg, tool.fd()), E_OK);
  const StripeGroupDesc &g = d.sg->sgDesc;
  ASSERT_EQ(g.nLogDataItems, 10);
  EXPECT_EQ(g.maxLogGroupNum, 10);
  int perDisk[3] = {0, 0, 0};
  for (int k = 0; k < 5; k++)
  {
    int a = g.logDataP[2 * k].da.getDiskNum(), b = g.logDataP[2 * k + 1].da.getDiskNum();
    EXPECT_NE(a, b) << "logs " << 2 * k << " and " << 2 * k + 1;
    ASSERT_TRUE(a >= 1 && a <= 2 && b >= 1 && b <= 2);
    perDisk[a]++;
    perDisk[b]++;
  }
  EXPECT_EQ(perDisk[1], 5);
  EXPECT_EQ(perDisk[2], 5);
}

TEST_F(FormatFSTest, NineNodesGiveEighteenLogsInNineGroups)
{
  Params p;
  p.nNodes = 9;
  prepare(p);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(PVXFormat(d.sg, tool.fd()), E_OK);
  const StripeGroupDesc &g = d.sg->sgDesc;
  ASSERT_EQ(g.nLogDataItems, 18);
  EXPECT_EQ(g.maxLogGroupNum, 9);
  EXPECT_EQ(g.addReservedInodeNum, 24);
  EXPECT_EQ(g.filesetMetadataFileInode, 24);
  for (int i = 0; i < 18; i++)
  {
    EXPECT_EQ(g.logDataP[i].logGroupNum, i / 2 + 1) << i;
    EXPECT_EQ(g.logDataP[i].logInodeNum, 6 + i);
    if (i % 2 == 1)
    {
      EXPECT_NE(g.logDataP[i].da.getDiskNum(), g.logDataP[i - 1].da.getDiskNum()) << "group " << i / 2 + 1;
    }
  }
  EXPECT_EQ(formatFirstUserInode(g), 18 + 4006);
}

// The daemon's own lookup in the root directory of a formatted file
// system: the root bound in the open-file cache, its inode and block read
// from the disks through the buffer cache.
TEST_F(FormatFSTest, TheRootsParentIsTheRootItself)
{
  prepare(Params());
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(PVXFormat(d.sg, tool.fd()), E_OK);
  // The open-file and buffer caches as the daemon's start sets them up.
  static bool types = false;
  if (!types)
  {
    types = true;
    ASSERT_EQ(registerOpenFileObjTypes(), E_OK);
    alignas(BufferDesc) static char space[sizeof(BufferDesc)];
    int off = static_cast<int>(reinterpret_cast<char *>(&reinterpret_cast<BufferDesc *>(space)->bufLk) - space);
    ASSERT_EQ(SharedHashTab::registerObjType(objClassData, objTypeData, off, 0), E_OK);
  }
  ClientToken::registerLockManagerCalls();
  const int savedMultiNode = multiNode;
  multiNode = 0;
  GlobalFS *g = gblFS();
  new (&g->prefetchListMutex) ThMutex(44);  // "Prefetch list"
  BufferDesc::classInit();
  g->BufferHTP = new BufferHashTab(int64_t{64} << 20);
  g->bufferDescLimit = 100;
  g->OpenFileHTP = FileHashTab::create(100, 100);
  g->fileCacheLimit = 100;
  g->fileCacheMem = 1 << 20;
  // The root's indirect descriptors are keyed apart from the next test's
  // file system.
  d.sg->localSGId = 77;

  FileUID root;
  root.inodeNum = 3;
  root.gen = GenNum(1).gen;
  struct Case
  {
    const char *name;
    Errno want;
    int32_t inodeNum;
  };
  const Case cases[] = {
    {"..", E_OK, 3},
    // The root's block holds no "." entry: readers supply it.
    {".", E_NOENT, -1},
    {"lost+found", E_NOENT, -1},
  };
  for (const Case &c : cases)
  {
    FileUID u;
    EXPECT_EQ(lookupFile(root, c.name, d.sg, &u), c.want) << c.name;
    EXPECT_EQ(u.inodeNum, c.inodeNum) << c.name;
    if (c.want == E_OK)
    {
      EXPECT_EQ(u.gen, root.gen);
    }
  }
  // Every lookup gave the root's lock back: it is free for xw at once.
  OpenFile *ofP = nullptr;
  int got = lm_nl;
  ASSERT_EQ(LockFile(&ofP, d.sg, root, 0, lm_xw, &got, nullptr, LK_NOWAIT), E_OK);
  ofP->inodeLk.unlock_pelix(ofP, got);
  // The root leaves the caches unchanged before the file system closes:
  // its clean buffer descriptor, its inode state and its binding.
  while (BufferDesc *b = ofP->firstBufferP.get())
  {
    EXPECT_EQ(b->dataDirty, 0u);
    ofP->mutex.acquire();
    ofP->firstBufferP = b->nextBgOnOpenFileP.get();
    ofP->bufferListChangeCount++;
    ofP->mutex.release();
    b->mutex.acquire();
    b->dataUpdate.cleanup(1);
    b->discardBuffer();
    b->cached = 0;
    b->ofP = nullptr;
    __atomic_sub_fetch(&g->nCachedBufferDescs, 1, __ATOMIC_SEQ_CST);
    b->cacheObjReleM();
  }
  ofP->metadata.inodeLogger.cleanup(1);
  ofP->metadata.inodeDAm.setToNULL();
  FileSystem *fsP = d.sg->fsP.get();
  fsP->fsMutex.acquire();
  ofP->mutex.acquire();
  fsP->unlinkOpenFile(ofP);
  DecrementCacheUse(ofP);
  ofP->cached = 0;
  ofP->mutex.release();
  fsP->fsMutex.release();
  ofP->mutex.acquire();
  ofP->cacheObjReleM();
  // The tables go with the test: the next file system is another one.
  delete static_cast<BufferHashTab *>(g->BufferHTP.get());
  g->BufferHTP = nullptr;
  delete static_cast<FileHashTab *>(g->OpenFileHTP.get());
  g->OpenFileHTP = nullptr;
  multiNode = savedMultiNode;
}

TEST_F(FormatFSTest, BadParametersAreRefusedBeforeAnyFileIsCreated)
{
  struct Case
  {
    const char *what;
    Params p;
    Errno err;
    std::vector<std::string> lines;
  };
  const std::string header =
      "Incompatible parameters: Unable to create file system.\nChange one or more of the following as "
      "suggested and try again:\n";
  Params oneGroup;
  oneGroup.fgs[1] = 1;
  Params twoData;
  twoData.dataReplicas = 2;
  twoData.fgs[1] = 1;
  twoData.metaReplicas = 1;
  Params fewInodes;
  Params enoughInodes;
  Params noNodes;
  noNodes.nNodes = 0;
  std::vector<Case> cases = {
      {"no nodes", noNodes, E_INVAL, {}},
      {"metadata replicas over one failure group", oneGroup, E_INVAL,
       {header, "    increase the number of failure groups\n", "    decrease the value for -m\n"}},
      {"data replicas over one failure group", twoData, E_INVAL,
       {header, "    increase the number of failure groups\n", "    decrease the value for -r\n"}},
  };
  for (const Case &c : cases)
  {
    prepare(c.p);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(PVXFormat(d.sg, tool.fd()), c.err) << c.what;
    std::vector<std::string> lines = output();
    for (const auto &l : c.lines)
      EXPECT_TRUE(has(lines, l)) << c.what << ": " << l;
    EXPECT_FALSE(has(lines, "Creating Inode File\n")) << c.what;
    EXPECT_EQ(d.sg->fsP.get(), nullptr);
    EXPECT_EQ(d.sg->formatted, 0);
    d.tearDown(true);
    for (auto &p : paths)
      p = makeTempDisk(kFormatDiskBytes);
  }
}

TEST_F(FormatFSTest, TooFewInodesForTheLogsGive28)
{
  // Two logs: a maximum of 2 + 14 inodes is refused, one more accepted.
  const std::string refusal =
      "Unable to allocate sufficient inodes for file system metadata.\n\tIncrease the value for -N and try again.\n";
  for (int32_t maxInodes : {16, 17})
  {
    Params p;
    p.maxInodes = maxInodes;
    prepare(p);
    ASSERT_FALSE(HasFatalFailure());
    Errno err = PVXFormat(d.sg, tool.fd());
    std::vector<std::string> lines = output();
    EXPECT_EQ(err, maxInodes == 16 ? E_NOSPC : E_OK) << maxInodes;
    EXPECT_EQ(has(lines, refusal), maxInodes == 16) << maxInodes;
    EXPECT_EQ(has(lines, "Creating Inode File\n"), maxInodes == 17) << maxInodes;
    closeFS();
    d.tearDown(true);
    for (auto &path : paths)
      path = makeTempDisk(kFormatDiskBytes);
  }
}

// What the file layer answers for a marked file in the scan's tests.
struct FakeFile
{
  int status = INODE_USERFILE;
  uint32_t nlink = 1;
  bool openFails = false;
  Errno intransit = E_OK;
  // What the scan did.
  bool opened = false;
  int nlinkSet = -1;
  bool destroy = false;
  bool closed = false;
};
std::map<int32_t, FakeFile> fakeFiles;

DeferredFileAccess fakeAccess()
{
  DeferredFileAccess a;
  a.open = [](FSOperation *, StripeGroup *, int32_t ino, void **hP) -> Errno {
    FakeFile &f = fakeFiles[ino];
    f.opened = true;
    *hP = &f;
    return f.openFails ? KovaErrno(EIO) : E_OK;
  };
  a.getInode = [](void *h, int *stP, uint32_t *nlP) -> Errno {
    auto *f = static_cast<FakeFile *>(h);
    *stP = f->status;
    *nlP = f->nlink;
    return E_OK;
  };
  a.setNlink = [](void *h, uint32_t n) { static_cast<FakeFile *>(h)->nlinkSet = static_cast<int>(n); };
  a.setDestroyOnLastClose = [](void *h) { static_cast<FakeFile *>(h)->destroy = true; };
  a.close = [](FSOperation *, void *h) { static_cast<FakeFile *>(h)->closed = true; };
  a.checkIntransit = [](StripeGroup *, int32_t ino) -> Errno { return fakeFiles[ino].intransit; };
  return a;
}

TEST_F(FormatFSTest, DeferredDeletionsOverAFormattedFileSystem)
{
  prepare(Params());
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(PVXFormat(d.sg, tool.fd()), E_OK);
  StripeGroupDesc &g = d.sg->sgDesc;
  FileSystem *fs = d.sg->fsP.get();
  // The inode map again, now with the first log, as the manager's
  // recovery has it.
  RepDiskAddr logAddr;
  logAddr.append(g.logDataP[0].da);
  LogFile *lf = openAppend(d.sg, logAddr, 7, 2, kFormatBlock);
  ASSERT_NE(lf, nullptr);
  ASSERT_EQ(fs->inodeMapP->relinquishAll(), E_OK);
  delete fs->inodeMapP;
  fs->inodeMapP = new SGInodeMap;
  ASSERT_EQ(fs->inodeMapP->build(d.sg, lf, fs->inodeAllocFileP), E_OK);
  SGInodeMap *map = fs->inodeMapP;

  // Users' inodes, in use or being created.
  auto newInode = [&](bool finish) {
    int32_t ino = -1;
    int64_t lsn = 0;
    EXPECT_EQ(map->allocInode(&ino, &lsn), E_OK);
    if (finish)
    {
      EXPECT_EQ(map->finishAllocation(ino, 0), E_OK);
    }
    return ino;
  };
  enum Kind
  {
    Marked,
    Creating
  };
  struct Case
  {
    const char *what;
    int32_t inode;
    Kind kind;
    FakeFile file;
    FatBit after;
    int nlinkSet;
    bool destroy;
    bool opened;
  };
  const int32_t policyIno = newInode(true);
  g.policyInode = policyIno;
  // Log 7 no longer named by any item.
  g.logDataP[1].logInodeNum = 99;
  FakeFile reserved{INODE_RESERVED, 1};
  FakeFile logFile{INODE_LOGFILE, 1};
  FakeFile user2{INODE_USERFILE, 2};
  FakeFile user0{INODE_USERFILE, 0};
  FakeFile deleted{INODE_DELETED, 0};
  FakeFile busy{};
  busy.intransit = E_BUSY;
  FakeFile failing{};
  failing.openFails = true;
  std::vector<Case> cases = {
      {"fileset metadata file", 8, Marked, reserved, InodeUsedBit, -1, false, false},
      {"block allocation map", 1, Marked, reserved, InodeUsedBit, -1, false, false},
      {"log named by an item", 6, Marked, logFile, InodeUsedBit, -1, false, true},
      {"log named by none", 7, Marked, logFile, ToBeDeletedBit, 0, true, true},
      {"extended attributes file", 5, Marked, reserved, InodeUsedBit, 0, false, true},
      {"policy file", policyIno, Marked, reserved, InodeUsedBit, -1, false, false},
      {"other reserved file", newInode(true), Marked, reserved, ToBeDeletedBit, 0, true, true},
      {"user file with links", newInode(true), Marked, user2, InodeUsedBit, -1, false, true},
      {"user file without links", newInode(true), Marked, user0, ToBeDeletedBit, -1, true, true},
      {"already deleted", newInode(true), Marked, deleted, InodeFreeBit, -1, false, true},
      {"creation in transit", newInode(false), Creating, busy, BeingCreatedBit, -1, false, true},
      {"creation no longer in transit", newInode(false), Creating, user2, InodeUsedBit, -1, false, true},
      {"file that cannot be opened", newInode(true), Marked, failing, ToBeDeletedBit, -1, false, true},
  };
  for (const Case &c : cases)
    if (c.kind == Marked)
    {
      ASSERT_EQ(map->markToBeDeleted(c.inode), E_OK) << c.what;
    }

  fakeFiles.clear();
  for (const Case &c : cases)
    fakeFiles[c.inode] = c.file;
  deferredFileAccess = fakeAccess();
  PVXDoDeferredDeletions(d.sg);
  resetDeferredFileAccess();
  for (const Case &c : cases)
  {
    const FakeFile &f = fakeFiles[c.inode];
    FatBit st = -1;
    ASSERT_EQ(map->queryInode(c.inode, &st), E_OK);
    EXPECT_EQ(st, c.after) << c.what;
    EXPECT_EQ(f.nlinkSet, c.nlinkSet) << c.what;
    EXPECT_EQ(f.destroy, c.destroy) << c.what;
    EXPECT_EQ(f.opened, c.opened) << c.what;
    EXPECT_EQ(f.closed, c.opened && !c.file.openFails) << c.what;
  }

  // A log file named by two items is a damaged descriptor: refused.
  uint32_t nlink = 1;
  DeferredOutcome o;
  EXPECT_EQ(decideDeferredDeletion(g, 6, INODE_LOGFILE, 2, false, &nlink, &o), E_INVAL);
  int count = -1;
  EXPECT_EQ(CheckLogFile(d.sg, 6, &count), E_OK);
  EXPECT_EQ(count, 1);

  // The close writes the map back through the log and ends the log too.
  closeFS();
  EXPECT_EQ(d.sg->logFileP.get(), nullptr);
}

TEST_F(FormatFSTest, PolicyFileReadIsBoundedAndThePoolChoiceChecked)
{
  prepare(Params());
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(PVXFormat(d.sg, tool.fd()), E_OK);
  FileSystem *fs = d.sg->fsP.get();
  // A policy file at a reserved inode, its blocks from the disks' last
  // megabyte, which the format left free.
  BitmapBlockAllocator blocks(d.sg, kFormatDiskBytes / 512 - 2048, 2048, 1);
  int32_t ino = 9;
  const std::string text = "RULE 'a'\nSET";
  // Each file at the next reserved inode.
  auto writeFile = [&](const std::string &bytes, int64_t size) {
    ino++;
    Errno err = E_OK;
    LLOpenFile *f = LLOpenFile::New(d.sg, &err);
    ASSERT_EQ(err, E_OK);
    f->inode0FileP = fs->inodeFileP;
    ASSERT_EQ(f->create(ino, 0, &blocks, 32, 1, 2, 1, -1), E_OK);
    Buffer *b = newUMALLOCBuffer(kFormatBlock, btMetadata);
    char *p = dataOf(b);
    memset(p, 0x55, kFormatBlock);
    memcpy(p, bytes.data(), bytes.size());
    ASSERT_EQ(f->append(b, nullptr), E_OK);
    delete b;
    ASSERT_EQ(f->sync(), E_OK);
    delete f;
    // The size the inode on disk claims, on both replicas of its sector
    // (a metadata file's own size is always whole blocks).
    RepDiskAddr da = inodeBlockAddr(ino / (kFormatBlock / kFormatInode));
    const int64_t sector = static_cast<int64_t>(ino % (kFormatBlock / kFormatInode)) * kFormatInode / 512;
    for (int r = 0; r < da.nValidDiskAddrs; r++)
    {
      const int disk = da.da[r].getDiskNum() - 1;
      const int64_t at = static_cast<int64_t>(da.da[r].getSector()) + sector;
      std::string rec = d.readSectors(disk, at, 1);
      StoreBe64(&rec[offsetof(Inode, fileSize)], static_cast<uint64_t>(size));
      d.writeSectors(disk, at, rec);
    }
  };

  // 10 bytes come back in 12, the last two zero.
  writeFile(text, 10);
  char *got = nullptr;
  int len = -1;
  ASSERT_EQ(readPolicyFile(d.sg, ino, &got, &len), E_OK);
  EXPECT_EQ(len, 10);
  EXPECT_EQ(std::string(got, 10), text.substr(0, 10));
  EXPECT_EQ(got[10], 0);
  EXPECT_EQ(got[11], 0);
  free(got);

  // A size from the inode beyond 1 MiB is refused before anything is
  // allocated; exactly 1 MiB is read (and here fails on the missing block).
  struct
  {
    int64_t size;
    Errno err;
  } bounds[] = {{1048577, E_INVAL}, {int64_t(1) << 40, E_INVAL}, {-1, E_INVAL}, {1048576, 238}};
  for (const auto &b : bounds)
  {
    writeFile(text, b.size);
    got = reinterpret_cast<char *>(1);
    len = -1;
    EXPECT_EQ(readPolicyFile(d.sg, ino, &got, &len), b.err) << b.size;
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(len, 0);
  }
  TriggerPoint::arm("failReadPolicyFile", 0);
  EXPECT_EQ(readPolicyFile(d.sg, ino, &got, &len), E_INTR);
  TriggerPoint::arm("failInstallPolicyFile", 0);
  EXPECT_EQ(installPolicyRules(d.sg, text.data(), static_cast<int>(text.size()), "p"), E_INTR);

  // The pool choice: replication clamped to 1 .. the maximum, a pool no
  // longer in use gives pool 0 and 244.
  int dataPool = -1;
  ASSERT_EQ(d.sg->sgDesc.createStoragePool(d.sg, "data", &dataPool), E_OK);
  ASSERT_GT(dataPool, 0);
  const std::string rules = "RULE 'r' SET POOL 'data' REPLICATE(2)\n";
  ASSERT_EQ(installPolicyRules(d.sg, rules.data(), static_cast<int>(rules.size()), "p"), E_OK);
  struct
  {
    int meta, maxMeta, data, maxData;
    int wantMeta, wantData;
  } repl[] = {{0, 2, 3, 1, 1, 1}, {3, 2, 1, 2, 2, 2}, {-1, 1, 1, 2, 1, 2}};
  for (const auto &r : repl)
  {
    int meta = r.meta, data = r.data, pool = -1;
    EXPECT_EQ(selectStoragePoolPolicy(d.sg, "f", 0, 0, 0, 0, &meta, r.maxMeta, &data, r.maxData, &pool), E_OK);
    EXPECT_EQ(meta, r.wantMeta);
    EXPECT_EQ(data, r.wantData) << "the rule gives 2";
    EXPECT_EQ(pool, dataPool);
  }
  SGPoolData &rec = d.sg->sgDesc.poolDataP[dataPool & 0xFFFF];
  rec.poolStatus = PoolNotInUse;
  int meta = 1, data = 1, pool = -1;
  EXPECT_EQ(selectStoragePoolPolicy(d.sg, "f", 0, 0, 0, 0, &meta, 2, &data, 2, &pool), 244);
  EXPECT_EQ(pool, 0);
  rec.poolStatus = PoolValid;
  rec.poolId = dataPool + (1 << 16);
  EXPECT_EQ(selectStoragePoolPolicy(d.sg, "f", 0, 0, 0, 0, &meta, 2, &data, 2, &pool), 244)
      << "the record carries another id";
  EXPECT_EQ(pool, 0);
  dropPolicyEngine(d.sg);
}

// A rule naming a pool that does not exist installs all the same and
// places nothing (244, its cache entry "no such pool"); once a pool of
// that name is created the rule places files there without being
// installed again.
TEST_F(FormatFSTest, ANewPoolMakesARuleOfItsNameUsable)
{
  prepare(Params());
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(PVXFormat(d.sg, tool.fd()), E_OK);
  const std::string rules = "RULE 'r1' SET POOL 'gold'\n";
  ASSERT_EQ(installPolicyRules(d.sg, rules.data(), static_cast<int>(rules.size()), "p"), E_OK);
  int meta = 1, data = 1, pool = -1;
  EXPECT_EQ(selectStoragePoolPolicy(d.sg, "f", 0, 0, 0, 0, &meta, 2, &data, 2, &pool), 244);
  EXPECT_EQ(pool, 0);
  EXPECT_EQ(d.sg->policyP->cachedPoolId(0), PolicyPelix::NoSuchPool);
  int gold = -1;
  ASSERT_EQ(d.sg->sgDesc.createStoragePool(d.sg, "gold", &gold), E_OK);
  ASSERT_GT(gold, 0);
  EXPECT_EQ(d.sg->policyP->cachedPoolId(0), PolicyPelix::Unresolved);
  EXPECT_EQ(selectStoragePoolPolicy(d.sg, "f", 0, 0, 0, 0, &meta, 2, &data, 2, &pool), E_OK);
  EXPECT_EQ(pool, gold);
  dropPolicyEngine(d.sg);
}

// The policy commands' arguments come from the connection: each bad one is
// refused with its code (and the listing's with what it prints) before
// the file system is asked anything.
TEST_F(FormatFSTest, PolicyCommandsRefuseBadArguments)
{
  prepare(Params());
  ASSERT_FALSE(HasFatalFailure());
  struct
  {
    bool change, withSG;
    std::vector<std::string> argv;
    Errno err;
    std::string prints;
  } cases[] = {
      {true, false, {"qxchpolicy", "fs9", "p", "10", "1"}, 19, ""},
      {true, true, {"qxchpolicy", "fs1", "p", "10"}, E_INVAL, ""},
      {true, true, {"qxchpolicy", "fs1", "p", "0", "1"}, E_INVAL, ""},
      {true, true, {"qxchpolicy", "fs1", "p", "-5", "1"}, E_INVAL, ""},
      {true, true, {"qxchpolicy", "fs1", "p", "12x", "1"}, E_INVAL, ""},
      {true, true, {"qxchpolicy", "fs1", "p", "", "1"}, E_INVAL, ""},
      {true, true, {"qxchpolicy", "fs1", "p", "99999999999999999999", "1"}, E_INVAL, ""},
      {true, true, {"qxchpolicy", "fs1", "p", "10", "2"}, E_INVAL, ""},
      {true, true, {"qxchpolicy", "fs1", "p", "10", "yes"}, E_INVAL, ""},
      {false, false, {"/usr/bin/qxlspolicy"}, 19, "Device argument is missing."},
      {false, false, {"/usr/bin/qxlspolicy", "fs9"}, 19, "Usage: qxlspolicy Device [-L]"},
      {false, true, {"qxlspolicy", "fs1", "-L", "-L"}, E_INVAL, "Too many arguments specified."},
      {false, true, {"qxlspolicy", "fs1", "-x"}, E_INVAL, "Option '-x' is incorrect."},
      {false, true, {"qxlspolicy", "fs1", "x"}, E_INVAL, "Misplaced or incorrect parameter 'x'."},
      {false, true, {"qxlspolicy", "fs1", "--help"}, E_OK, "Usage: qxlspolicy Device [-L]"},
  };
  for (const auto &c : cases)
  {
    std::vector<std::string> words = c.argv;
    std::vector<char *> argv;
    for (std::string &w : words)
      argv.push_back(w.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());
    StripeGroup *sg = c.withSG ? d.sg : nullptr;
    // The error texts of the change command are asked of the tool, which
    // the peer does not answer: its codes only.
    const Errno err = c.change ? runQXChangePolicy(-1, sg, argc, argv.data())
                               : runQXListPolicy(tool.fd(), sg, argc, argv.data());
    EXPECT_EQ(err, c.err) << c.argv.back();
    if (c.change)
      continue;
    std::string printed;
    for (const std::string &line : tool.lines())
      printed += line;
    EXPECT_NE(printed.find(c.prints), std::string::npos) << c.argv.back() << ": " << printed;
  }
  EXPECT_EQ(d.sg->sgDesc.policyInode, -1);
}

// What the policy listing prints of a text, line by line: without -L the
// header comments in plain words and the policy's first line, with -L the
// policy without the header; a last line without its newline is printed,
// and the text ends at its first NUL.
TEST(PolicyListing, HeaderInPlainWordsAndTheLastLineWithoutNewline)
{
  const std::string header = "/* Policy file for file system 'fs1': */\n/*   Installed by u@h on now. */\n"
                             "/*   First line from original file 'p' was: */\n\n";
  struct
  {
    std::string text;
    bool full;
    std::vector<std::string> lines;
  } cases[] = {
      {header + "RULE 'a'\nRULE 'b'", false,
       {"Policy file for file system 'fs1':", "  Installed by u@h on now.", "  First line from original file 'p' was:",
        "RULE 'a'"}},
      {header + "RULE 'a'\nRULE 'b'", true, {"RULE 'a'", "RULE 'b'"}},
      {header + "RULE 'a'\nRULE 'b'\n", true, {"RULE 'a'", "RULE 'b'"}},
      {header + "RULE 'a'\n\nRULE 'b'" + std::string(1, '\0') + "junk\n", true, {"RULE 'a'", "", "RULE 'b'"}},
      // Comment markers go only from lines longer than 6 with both; an
      // empty header line is not printed.
      {"/* x */\n/**/\n/*  */\n\nR", false, {"x", "/**/", "/*  */", "R"}},
      {"/*   */\nplain */\n/* a\n\nR\nS", false, {" ", "plain */", "/* a", "R"}},
      {"one line only", false, {"one line only"}},
      {"one line only", true, {}},
      {"", true, {}},
  };
  for (const auto &c : cases)
  {
    std::vector<std::string> got;
    listPolicyLines(
        c.text.data(), static_cast<int>(c.text.size()), c.full,
        [](void *argP, const char *line, int len) { static_cast<std::vector<std::string> *>(argP)->emplace_back(line, len); },
        &got);
    EXPECT_EQ(got, c.lines) << c.text << (c.full ? " -L" : "");
  }
}

TEST_F(FormatFSTest, AToolClosedBeforeTheFilesEndsTheFormatWith50)
{
  prepare(Params());
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(shutdown(tool.tool(), SHUT_WR), 0);
  EXPECT_EQ(PVXFormat(d.sg, tool.fd()), 50);
  EXPECT_FALSE(has(output(), "Creating Inode File\n"));
  EXPECT_EQ(d.sg->formatted, 0);
}

// ---- Creating the map of a pool being added

// The test's creation of a reserved metadata file on the mounted file
// system: a file of the format's metadata geometry at the next
// additional reserved inode the format left unused.
int upgradeCreates = 0;
int upgradeCreated = -1;
std::vector<int> upgradeDeletes;
Errno createUnusedReserved(StripeGroup *sgP, int *inodeP)
{
  upgradeCreates++;
  const StripeGroupDesc &g = sgP->sgDesc;
  const int inodeNum = upgradeCreated = upgradeCreated == -1 ? g.addReservedInodeNum + 1 : upgradeCreated + 1;
  Errno err = E_OK;
  LLOpenFile *f = LLOpenFile::New(sgP, &err);
  if (f == nullptr)
    return KovaErrno(ENOMEM);
  f->inode0FileP = sgP->fsP->inodeFileP;
  if (err == E_OK)
    err = f->create(inodeNum, 0, getAllocP(sgP), g.subblocksPerInodeBlock, g.defaultMetadataReplicas,
                    g.defaultMaxMetadataReplicas, 1, -1);
  if (err == E_OK)
    err = f->sync();
  delete f;
  *inodeP = inodeNum;
  return err;
}
NodeAddr thisNodeManages(StripeGroup *sgP)
{
  return sgP->myAddr;
}
Errno recordUpgradeDelete(StripeGroup *, int inodeNum)
{
  upgradeDeletes.push_back(inodeNum);
  return E_OK;
}

// A file system of format 901 without a fileset metadata file gets one:
// the file made at a new inode, formatted with the root fileset and
// opened; the upgrade waits for the manager's recovery and refuses while
// it cannot run, and its undo deletes the file and closes the handle.
TEST_F(FormatFSTest, UpgradeGivesAnOlderFileSystemItsFilesetFile)
{
  prepare(Params());
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(PVXFormat(d.sg, tool.fd()), E_OK);
  StripeGroupDesc &g = d.sg->sgDesc;
  FileSystem *fs = d.sg->fsP.get();
  SGMgrData *mgr = SGMgrData::of(d.sg);
  ASSERT_NE(mgr, nullptr);
  const int formatted = g.filesetMetadataFileInode;
  ASSERT_NE(fs->filesetMetaP, nullptr) << "the format's open opened the file";

  // As a file system of format 901 without the file.
  FilesetMetadata::closeFilesetMetadata(d.sg);
  g.curFmtVersion = 901;
  g.filesetMetadataFileInode = -1;
  upgradeCreated = -1;
  // The new file's blocks from the disks' last 16 MiB, which the format
  // leaves alone.
  BitmapBlockAllocator blocks(d.sg, (kFormatDiskBytes - (16 << 20)) / 512, (16 << 20) / 512, 1);
  fileBlockAllocatorP = &blocks;

  struct Refusal
  {
    const char *what;
    SGStatus recovery;
    bool seam;             // the test's creation in place of the stand-in
    bool handleOpen;       // a handle is open already
    bool manager;          // this node manages the file system
    Errno err;
    int creates;           // creations reached
    bool inodeReturned;    // *newInodeP names the created file
    bool deleted;          // the created file was deleted again
  } refusals[] = {
    {"not the manager", sgRecovered, true, false, false, E_NOT_MANAGER, 0, false, false},
    {"no recovery yet", sgStateUnknown, true, false, true, E_NOTREADY, 0, false, false},
    {"recovery failed", sgRecoveryFailed, true, false, true, 225, 0, false, false},
    {"creation not supported", sgRecovered, false, false, true, KovaErrno(ENOSYS), 0, false, false},
    {"open fails", sgRecovered, true, true, true, E_EXIST, 1, true, true},
  };
  for (const Refusal &c : refusals)
  {
    SCOPED_TRACE(c.what);
    upgradeCreates = 0;
    upgradeDeletes.clear();
    resetFilesetFileSeam();
    if (c.seam)
    {
      filesetFileSeam.createMetaFile = createUnusedReserved;
      filesetFileSeam.deleteMetaFile = recordUpgradeDelete;
    }
    if (c.handleOpen)
    {
      ASSERT_EQ(FilesetMetadata::openFilesetMetadata(d.sg, fs->inodeFileP, 1, formatted), E_OK);
    }
    mgr->status = c.recovery;
    sgServices.getMgrAddr = c.manager ? thisNodeManages : getMgrAddrDefault;
    int inode = 5;
    EXPECT_EQ(PVXUpgradeToFilesets(d.sg, &inode, tool.fd()), c.err);
    EXPECT_EQ(upgradeCreates, c.creates);
    EXPECT_EQ(inode, c.inodeReturned ? upgradeCreated : -1);
    EXPECT_EQ(upgradeDeletes, c.deleted ? std::vector<int>{inode} : std::vector<int>{});
    EXPECT_EQ(fs->filesetMetaP != nullptr, c.handleOpen);
    EXPECT_EQ(g.filesetMetadataFileInode, -1) << "the descriptor is the caller's";
    FilesetMetadata::closeFilesetMetadata(d.sg);
  }

  // The upgrade: a new file at the unused reserved inode, opened.
  filesetFileSeam.createMetaFile = createUnusedReserved;
  filesetFileSeam.deleteMetaFile = recordUpgradeDelete;
  upgradeDeletes.clear();
  mgr->status = sgRecovered;
  int inode = 5;
  ASSERT_EQ(PVXUpgradeToFilesets(d.sg, &inode, tool.fd()), E_OK);
  ASSERT_EQ(inode, upgradeCreated);
  EXPECT_GT(inode, formatted);
  EXPECT_TRUE(upgradeDeletes.empty());
  ASSERT_NE(fs->filesetMetaP, nullptr);
  EXPECT_EQ(fs->filesetMetaP->nFilesets, 1u);
  EXPECT_EQ(fs->filesetMetaP->headerIsStale, 0);

  // The file as it is on disk (through the handle's file: one object per
  // file): the header with its count, the recovery list, the root fileset
  // in record 0 and an empty record 1.
  {
    LLOpenFile *f = fs->filesetMetaP->fileP;
    EXPECT_EQ(f->dataBytesPerFileBlock, kFormatBlock);
    // Read as plain data: without a validator.
    Buffer *b = newUMALLOCBuffer(kFormatBlock, btData);
    ASSERT_EQ(f->readBlock(0, b, 0, nullptr, nullptr), E_OK);
    const auto *p = reinterpret_cast<const uint8_t *>(dataOf(b));
    FilesetFileHeader h = decodeFilesetFileHeader(p);
    EXPECT_EQ(h.magic, FILESET_HEADER_MAGIC);
    EXPECT_EQ(h.version, FILESET_FORMAT_VERSION);
    EXPECT_EQ(h.recordLen, FILESET_HEADER_RECLEN);
    EXPECT_EQ(h.nFilesets, 1u);
    FilesetValidateArg arg = {d.sg, 0, 0};
    EXPECT_EQ(filesetValidateRecoveryList(reinterpret_cast<const char *>(p + FILESET_RECLIST_OFFSET), &arg), E_OK);
    FilesetRec root, next;
    const uint8_t *r0 = p + filesetRecordSlot(0) * FILESET_RECORD_SIZE;
    ASSERT_EQ(decodeFilesetRecord(r0, &root), E_OK);
    EXPECT_EQ(decodeFilesetRecordHeader(r0).checksum, filesetRecordChecksum(r0));
    EXPECT_TRUE(root.inUse);
    EXPECT_EQ(root.filesetId, 0);
    EXPECT_EQ(root.status, fsStatusInUse);
    EXPECT_EQ(root.rootInodeNum, 3);
    EXPECT_STREQ(root.name, "root");
    EXPECT_STREQ(root.comment, "root fileset");
    ASSERT_EQ(decodeFilesetRecord(p + filesetRecordSlot(1) * FILESET_RECORD_SIZE, &next), E_OK);
    EXPECT_FALSE(next.inUse);
    EXPECT_EQ(next.filesetId, 1);
    EXPECT_EQ(next.rootInodeNum, -1);
    delete b;
  }
  // Its blocks are the new file's own.
  EXPECT_LT(blocks.freeSubblocks(), (16 << 20) / 512 * 2);

  // With the file recorded in the descriptor: nothing to do, no inode.
  g.filesetMetadataFileInode = inode;
  int again = 5;
  EXPECT_EQ(PVXUpgradeToFilesets(d.sg, &again, tool.fd()), E_OK);
  EXPECT_EQ(again, -1);
  EXPECT_EQ(upgradeCreated, inode) << "nothing created";

  // The undo: the file deleted, the handle closed; without an inode only
  // the handle.
  EXPECT_EQ(PVXUnupgradeToFilesets(d.sg, inode), E_OK);
  EXPECT_EQ(upgradeDeletes, std::vector<int>{inode});
  EXPECT_EQ(fs->filesetMetaP, nullptr);
  ASSERT_EQ(FilesetMetadata::openFilesetMetadata(d.sg, fs->inodeFileP, 1, inode), E_OK);
  EXPECT_EQ(PVXUnupgradeToFilesets(d.sg, -1), E_OK);
  EXPECT_EQ(upgradeDeletes.size(), 1u);
  EXPECT_EQ(fs->filesetMetaP, nullptr);
  resetFilesetFileSeam();
  mgr->status = sgStateUnknown;
  sgServices.getMgrAddr = getMgrAddrDefault;
  fileBlockAllocatorP = nullptr;
}

int descWrites = 0;
Errno countDescWrite(StripeGroup *, int)
{
  descWrites++;
  return E_OK;
}

// A formatted file system whose second pool "data" (disk 2) is being
// added: its map closed and out of the descriptor.  Blocks of new files
// come from the last 16 MiB of each disk, which the format leaves alone.
class PoolCreateTest : public FormatFSTest
{
 protected:
  int dataPool = -1, idx = -1;
  std::unique_ptr<BitmapBlockAllocator> blocks;
  LogFile *log = nullptr;
  Errno (*savedDescWrite)(StripeGroup *, int) = nullptr;

  void SetUp() override
  {
    FormatFSTest::SetUp();
    Params p;
    p.metaReplicas = 1;
    prepare(p);
    ASSERT_FALSE(HasFatalFailure());
    StripeGroupDesc &g = d.sg->sgDesc;
    ASSERT_EQ(g.createStoragePool(d.sg, "data", &dataPool), E_OK);
    idx = dataPool & 0xFFFF;
    g.diskDataPP[1]->storagePoolId = dataPool;
    g.diskDataPP[1]->holdsMetadata = 0;
    ASSERT_EQ(g.calcStripeGroupParms2(0), E_OK);
    ASSERT_EQ(PVXFormat(d.sg, tool.fd()), E_OK);
    (void)output();
    ASSERT_NO_FATAL_FAILURE(logToTheFirstLog());
    dropMap();
    ASSERT_FALSE(HasFatalFailure());
    g.poolDataP[idx].allocMapInode = -1;
    savedDescWrite = sgServices.writeSGDescAndBcast;
    takeBlocksAndCountDescWrites();
  }
  // The inode map again, now logging to the first log, as a manager has it.
  void logToTheFirstLog()
  {
    FileSystem *fs = d.sg->fsP.get();
    RepDiskAddr logAddr;
    logAddr.append(d.sg->sgDesc.logDataP[0].da);
    log = openAppend(d.sg, logAddr, 7, 2, kFormatBlock);
    ASSERT_NE(log, nullptr);
    ASSERT_EQ(fs->inodeMapP->relinquishAll(), E_OK);
    delete fs->inodeMapP;
    fs->inodeMapP = new SGInodeMap;
    ASSERT_EQ(fs->inodeMapP->build(d.sg, log, fs->inodeAllocFileP), E_OK);
  }
  void takeBlocksAndCountDescWrites()
  {
    blocks.reset(new BitmapBlockAllocator(d.sg, (kFormatDiskBytes - (16 << 20)) / 512, (16 << 20) / 512, 1));
    fileBlockAllocatorP = blocks.get();
    sgServices.writeSGDescAndBcast = countDescWrite;
    descWrites = 0;
  }

  // The descriptor replicas of the fixture's disks lie in the sectors
  // before the inode file.
  void giveDescAreas()
  {
    if (StripeGroupDesc::DescIoBufferP == nullptr)
    {
      ASSERT_EQ(StripeGroupDesc::init(), E_OK);
    }
    for (Disk *dk : d.disks)
      if (dk != nullptr)
      {
        dk->descAreaStart = kDescSector;
        dk->descAreaSectors = static_cast<int32_t>(kFormatInode0Sector - kDescSector - 1);
      }
  }
  static Errno writeDescToDisks(StripeGroup *sgP, int)
  {
    sgP->sgDesc.configVersion++;
    return sgP->sgDesc.writeSGDesc(sgP, SGDescWriteAll);
  }

  // Everything of this process's file system closed and its disks kept.
  void takeDown()
  {
    sgServices.writeSGDescAndBcast = savedDescWrite;
    closeFS();
    if (log != nullptr && d.sg->logFileP.get() == log)
      closeLog(d.sg, log);
    log = nullptr;
    fileBlockAllocatorP = nullptr;
    blocks.reset();
    d.tearDown(false);
  }
  // A daemon's restart over the disks at `paths` as a stopped one left
  // them: the disks opened and the descriptor read from the first; then
  // the log replayed, the file system opened and the inode map logging
  // again.
  void openDisksAndReadDesc()
  {
    ASSERT_NO_FATAL_FAILURE(d.setUp(kFormatInode, kFormatBlock, 12, paths));
    ASSERT_NO_FATAL_FAILURE(giveDescAreas());
    StripeGroupDesc &g = d.sg->sgDesc;
    g.recycle();
    ASSERT_EQ(g.readFromOneDisk(d.disks[0], -1, d.sg), E_OK);
    d.sg->myAddr = NodeAddr(3);
    d.sg->sgOpen = 1;
    SGTableMutex().acquire();
    d.sg->useCount = 1;
    SGTableMutex().release();
  }
  // An inode of the inode file's first block made free on the disks, as
  // the block's last record is: the inode file opened on its own to find
  // the block.
  void clearInodeRecord(int32_t ino)
  {
    const int perBlock = kFormatBlock / kFormatInode;
    ASSERT_GT(ino, 0);
    ASSERT_LT(ino, perBlock - 1);
    Errno err = E_OK;
    LLOpenFile *f = LLOpenFile::New(d.sg, &err);
    ASSERT_EQ(err, E_OK);
    ASSERT_EQ(f->open(0, 0, kFormatInode, nullptr), E_OK);
    RepDiskAddr at;
    err = f->getBlockAddr(0, &at, LLOpenFile::gbaMayRead);
    delete f;
    ASSERT_EQ(err, E_OK);
    for (int r = 0; r < at.nValidDiskAddrs; r++)
    {
      const int disk = static_cast<int>(at.da[r].getDiskNum()) - 1;
      const int64_t sector = static_cast<int64_t>(at.da[r].getSector());
      const std::string freeRecord = d.readSectors(disk, sector + perBlock - 1, 1);
      ASSERT_EQ(freeRecord[8] & 7, 0) << "the block's last inode is free";
      d.writeSectors(disk, sector + ino, freeRecord);
    }
  }
  void replayAndOpen()
  {
    StripeGroupDesc &g = d.sg->sgDesc;
    ASSERT_GT(g.nLogDataItems, 0);
    RepDiskAddr logAddr;
    logAddr.append(g.logDataP[0].da);
    ReplayResult r = replayLog(d.sg, logAddr, true, 7);
    ASSERT_EQ(r.openErr, E_OK);
    if (r.needs != 0)
    {
      ASSERT_EQ(r.recoverErr, E_OK);
      ASSERT_EQ(r.markErr, E_OK);
    }
    ASSERT_EQ(PVXOpenFS(d.sg, OpenNoLog, 0, -1), E_OK);
    ASSERT_NO_FATAL_FAILURE(logToTheFirstLog());
    takeBlocksAndCountDescWrites();
  }
  // The pool's map closed and the pool back to being added, as a daemon
  // that ended before the pool was enabled has it.
  void dropMap()
  {
    SGAllocSet *set = d.sg->allocSetP.get();
    SGAllocMap *map = set->poolMapP[idx];
    ASSERT_NE(map, nullptr);
    for (RegionId r = 0; r < static_cast<RegionId>(map->nRegions); r++)
    {
      AllocRegion *regP = nullptr;
      ASSERT_EQ(map->lockRegion(r, 0, SGAllocMap::PurposeMgmt, &regP), E_OK);
      map->allocMutex.acquire();
      EXPECT_EQ(map->prepareToDeleteRegion(regP, E_OK, 0), E_OK);
      map->allocMutex.release();
    }
    if (!map->ownsAllocFile)
      delete map->allocFileP;
    delete map;
    set->poolMapP[idx] = nullptr;
    set->poolAccess[idx] = PoolAccess();
    d.sg->sgDesc.poolDataP[idx].poolStatus = PoolBeingAdded;
    // A restarted daemon's set starts from the descriptor as it is.
    set->setMutex.acquire();
    set->poolVersion = d.sg->sgDesc.diskDataVersion;
    set->setMutex.release();
  }
  void TearDown() override
  {
    sgServices.writeSGDescAndBcast = savedDescWrite;
    closeFS();
    // The close ends the file system's log; one it did not reach is ended here.
    if (log != nullptr && d.sg != nullptr && d.sg->logFileP.get() == log)
      closeLog(d.sg, log);
    FormatFSTest::TearDown();
    fileBlockAllocatorP = nullptr;
    blocks.reset();
  }
  Errno create() { return d.sg->allocSetP->createAllocMap(tool.fd(), dataPool); }
  FatBit inodeState(int32_t ino)
  {
    FatBit st = -1;
    EXPECT_EQ(d.sg->fsP->inodeMapP->queryInode(ino, &st), E_OK);
    return st;
  }
};

// A policy file on the formatted file system (its blocks from the
// fixture's allocator): the text written block
// after block into a reserved file exactly as long as the text (one block
// for a block's bytes, two for one byte more), read back the same, and
// destroyed with its inode given back; bad lengths and files that are no
// policy file are refused without a change.
TEST_F(PoolCreateTest, PolicyFilesAreWrittenReadBackAndDestroyed)
{
  FileSystem *fs = d.sg->fsP.get();
  const StripeGroupDesc &g = d.sg->sgDesc;
  const int B = g.subblocksPerFullBlock * g.subblockSize;
  struct
  {
    int length;
    int64_t blocks;
  } sizes[] = {{1, 1}, {B - 1, 1}, {B, 1}, {B + 1, 2}, {3 * B + 5, 4}};
  std::vector<int> made;
  for (const auto &c : sizes)
  {
    SCOPED_TRACE(c.length);
    std::string text(static_cast<size_t>(c.length), '\0');
    for (int i = 0; i < c.length; i++)
      text[static_cast<size_t>(i)] = static_cast<char>('a' + (i * 7 + c.length) % 26);
    int ino = -1;
    ASSERT_EQ(createPolicyFile(d.sg, text.data(), c.length, &ino), E_OK);
    ASSERT_GT(ino, 0);
    for (int other : made)
      EXPECT_NE(ino, other);
    made.push_back(ino);
    Errno err = E_OK;
    LLOpenFile *f = LLOpenFile::New(d.sg, &err);
    ASSERT_EQ(err, E_OK);
    f->inode0FileP = fs->inodeFileP;
    ASSERT_EQ(f->open(ino, 0, -1, nullptr), E_OK);
    EXPECT_EQ(static_cast<int64_t>(f->inodeP->fileSize.get()), c.length);
    EXPECT_EQ(static_cast<int64_t>(f->inodeP->nFullBlocks.get()) / f->inodeP->currentDataReplicas, c.blocks);
    EXPECT_EQ(IB_status.get(f->inodeP->statusLevel), static_cast<unsigned>(INODE_RESERVED));
    delete f;
    char *got = nullptr;
    int len = -1;
    ASSERT_EQ(readPolicyFile(d.sg, ino, &got, &len), E_OK);
    EXPECT_EQ(len, c.length);
    EXPECT_EQ(std::string(got, static_cast<size_t>(len)), text);
    free(got);
  }
  for (int ino : made)
    EXPECT_EQ(destroyPolicyFile(d.sg, ino), E_OK);
  // The reserved inodes given back are handed out again, and a destroyed
  // file is no longer read.
  std::vector<int> again;
  for (size_t i = 0; i < made.size(); i++)
  {
    int ino = -1;
    ASSERT_EQ(createPolicyFile(d.sg, "RULE SET POOL 'system'", 22, &ino), E_OK);
    again.push_back(ino);
  }
  std::sort(made.begin(), made.end());
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, made);
  for (int ino : again)
    EXPECT_EQ(destroyPolicyFile(d.sg, ino), E_OK);
  EXPECT_NE(destroyPolicyFile(d.sg, again[0]), E_OK) << "destroyed twice";

  struct
  {
    int length;
    const char *text;
  } badLengths[] = {{0, "x"}, {-1, "x"}, {static_cast<int>(MaxPolicyFileBytes) + 1, "x"}, {5, nullptr}};
  for (const auto &b : badLengths)
  {
    int ino = 7;
    EXPECT_EQ(createPolicyFile(d.sg, b.text, b.length, &ino), E_INVAL) << b.length;
    EXPECT_EQ(ino, -1);
  }
  // Not a policy file: no inode, or the root directory (a user file of
  // two links), which stays.
  EXPECT_EQ(destroyPolicyFile(d.sg, -1), E_INVAL);
  EXPECT_EQ(destroyPolicyFile(d.sg, INODENUM_ROOT_DIR), E_INVAL);
  char *text = nullptr;
  int len = 0;
  ASSERT_EQ(readPolicyFile(d.sg, INODENUM_ROOT_DIR, &text, &len), E_OK) << "the root directory is still there";
  free(text);
}

// A pool's summary file on the formatted file system's disks through the
// file layer's access: made as a reserved file of zeroed full blocks at a
// reserved inode, its blocks written and read back through a fresh open
// (the inode from disk), a block damaged on disk refused by the block
// check, inodes that are no summary file refused, and its deletion giving
// the inode back.
TEST_F(PoolCreateTest, SummaryFilesAreMadeWrittenReadBackAndDestroyedOnTheDisks)
{
  const StripeGroupDesc &g = d.sg->sgDesc;
  const int B = g.subblocksPerFullBlock * g.subblockSize;
  AllocSumFileIO *io = allocSumFileIO();
  int32_t ino = -1;
  int64_t lsn = 0;
  EXPECT_EQ(io->create(d.sg, 3, B / 2, &ino, &lsn), E_INVAL) << "blocks of another size";
  EXPECT_EQ(io->create(d.sg, 0, B, &ino, &lsn), E_INVAL);
  ASSERT_EQ(io->create(d.sg, 3, B, &ino, &lsn), E_OK);
  EXPECT_GE(ino, g.addReservedInodeNum);
  EXPECT_LT(ino, g.addReservedInodeNum + g.nAddReservedInodes);
  EXPECT_EQ(inodeState(ino), BeingCreatedBit);
  ASSERT_EQ(io->finishAllocation(d.sg, ino, lsn), E_OK);
  EXPECT_EQ(inodeState(ino), InodeUsedBit);

  // Three blocks: a sound summary block, a patterned one and a zeroed one.
  std::vector<std::string> blocks(3, std::string(static_cast<size_t>(B), '\0'));
  AllocSumBlockHeader h{AllocSumMagic, 0, 0, 77, 5, 9, 0};
  encodeAllocSumHeader(h, blocks[0].data());
  StoreBe64(&blocks[0][AllocSumHeaderLen + 8], 1234);
  StoreBe32(&blocks[0][28], CalcChecksum(blocks[0].data(), B, 28));
  for (int i = 0; i < B; i++)
    blocks[1][static_cast<size_t>(i)] = static_cast<char>(i * 13 + 1);
  void *hd = nullptr;
  ASSERT_EQ(io->open(d.sg, ino, 2, B, &hd), E_OK);
  int64_t fullBlocks = 0;
  int replicas = 0;
  ASSERT_EQ(io->fileBlocks(hd, &fullBlocks, &replicas), E_OK);
  EXPECT_GE(replicas, 1);
  EXPECT_EQ(fullBlocks, 3 * replicas);
  std::string got(static_cast<size_t>(B), 'x');
  ASSERT_EQ(io->readBlock(hd, 2, got.data(), B, nullptr), E_OK);
  EXPECT_EQ(got, blocks[2]) << "a new file's blocks are zero";
  EXPECT_EQ(checkAllocSumBlock(got.data(), B, 2, 9), E_INVAL);
  EXPECT_EQ(io->setTimes(hd), E_OK);
  for (int b = 0; b < 2; b++)
    ASSERT_EQ(io->writeBlock(hd, b, blocks[static_cast<size_t>(b)].data(), B), E_OK) << b;
  EXPECT_EQ(io->writeBlock(hd, 3, blocks[0].data(), B), E_INVAL) << "a write never grows the file";
  EXPECT_EQ(io->readBlock(hd, 0, got.data(), B - 1, nullptr), E_INVAL);
  EXPECT_EQ(io->readBlock(hd, -1, got.data(), B, nullptr), E_INVAL);
  io->close(hd);

  ASSERT_EQ(io->open(d.sg, ino, 1, B, &hd), E_OK);
  for (int b = 0; b < 3; b++)
  {
    ASSERT_EQ(io->readBlock(hd, b, got.data(), B, nullptr), E_OK) << b;
    EXPECT_EQ(got, blocks[static_cast<size_t>(b)]) << b;
  }
  ASSERT_EQ(io->readBlock(hd, 0, got.data(), B, nullptr), E_OK);
  EXPECT_EQ(checkAllocSumBlock(got.data(), B, 0, 9), E_OK);
  EXPECT_EQ(checkAllocSumBlock(got.data(), B, 0, 10), E_INVAL) << "a pool of another region count";
  // One record changed on disk after the block was written: the checksum
  // no longer matches.
  std::string damaged = blocks[0];
  StoreBe64(&damaged[AllocSumHeaderLen + 8], 4321);
  io->close(hd);
  ASSERT_EQ(io->open(d.sg, ino, 2, B, &hd), E_OK);
  ASSERT_EQ(io->writeBlock(hd, 0, damaged.data(), B), E_OK);
  ASSERT_EQ(io->readBlock(hd, 0, got.data(), B, nullptr), E_OK);
  EXPECT_EQ(got, damaged);
  EXPECT_EQ(checkAllocSumBlock(got.data(), B, 0, 9), E_INVAL);
  // Read with the check, the block is refused and named by its type.
  allocSumClassInit();
  const AllocSumCheckArgs check{B, 0, 9};
  const uint64_t refusedBefore = blockChecksRefused(bcAllocSummary);
  testing::internal::CaptureStderr();
  EXPECT_EQ(io->readBlock(hd, 0, got.data(), B, &check), E_INVAL);
  const std::string console = testing::internal::GetCapturedStderr();
  EXPECT_GE(blockChecksRefused(bcAllocSummary), refusedBefore + 1);
  EXPECT_NE(console.find("allocation summary block read at"), std::string::npos) << console;
  io->close(hd);

  // What a descriptor may name that is no summary file of this geometry.
  struct
  {
    int32_t inode;
    int recSize;
    Errno err;
  } refused[] = {{-1, B, E_NOENT},
                 {INODENUM_ROOT_DIR, B, E_INVAL},
                 {INODENUM_BLOCKALLOC_FILE, B, E_INVAL},
                 {ino, B / 2, E_INVAL}};
  int sentinel = 0;
  for (const auto &c : refused)
  {
    hd = &sentinel;
    EXPECT_EQ(io->open(d.sg, c.inode, 1, c.recSize, &hd), c.err) << c.inode << " " << c.recSize;
    EXPECT_EQ(hd, nullptr);
  }
  // A reserved file of full blocks that the descriptor names as another
  // file (here the policy file), or as the summary of two pools.
  int policy = -1;
  ASSERT_EQ(createPolicyFile(d.sg, "RULE SET POOL 'system'", 22, &policy), E_OK);
  ASSERT_EQ(io->open(d.sg, policy, 1, B, &hd), E_OK) << "named by nothing, it looks like one";
  io->close(hd);
  d.sg->sgDesc.policyInode = policy;
  EXPECT_EQ(io->open(d.sg, policy, 2, B, &hd), E_INVAL);
  d.sg->sgDesc.policyInode = -1;
  d.sg->sgDesc.poolDataP[0].allocSumInode = d.sg->sgDesc.poolDataP[idx].allocSumInode = policy;
  EXPECT_EQ(io->open(d.sg, policy, 2, B, &hd), E_INVAL);
  d.sg->sgDesc.poolDataP[0].allocSumInode = d.sg->sgDesc.poolDataP[idx].allocSumInode = -1;
  EXPECT_EQ(destroyPolicyFile(d.sg, policy), E_OK);

  ASSERT_EQ(io->open(d.sg, ino, 3, B, &hd), E_OK);
  ASSERT_EQ(io->markToBeDeleted(hd), E_OK);
  EXPECT_EQ(inodeState(ino), ToBeDeletedBit);
  io->unlink(hd);
  io->close(hd);
  EXPECT_NE(io->open(d.sg, ino, 1, B, &hd), E_OK) << "the last close removes an unlinked file";
  // Its reserved inode is handed out again, and so it is after a new file
  // that is not to be is discarded.
  for (int round = 0; round < 2; round++)
  {
    int32_t again = -1;
    ASSERT_EQ(io->create(d.sg, 1, B, &again, &lsn), E_OK);
    EXPECT_EQ(again, ino) << round;
    io->discard(d.sg, again);
  }
}

// Each interrupt point ends the creation with 4 and gives back what it
// took: the map closed, the descriptor as before, the file's blocks and
// its inode free.  The creation then runs whole.
TEST_F(PoolCreateTest, InterruptedCreationsAreUndoneAndTheNextOneEnablesThePool)
{
  StripeGroupDesc &g = d.sg->sgDesc;
  const int64_t freeBefore = blocks->freeSubblocks();
  const int32_t version = g.diskDataVersion;
  int32_t lastInode = -1;
  for (int n = 1; n <= 5; n++)
  {
    const std::string point = "IntrCreateAllocMap" + std::to_string(n);
    SCOPED_TRACE(point);
    descWrites = 0;
    TriggerPoint::arm(point.c_str(), 1);
    EXPECT_EQ(create(), E_INTR);
    TriggerPoint::arm(point.c_str(), -1);
    EXPECT_EQ(g.poolDataP[idx].poolStatus, PoolBeingAdded);
    EXPECT_EQ(g.poolDataP[idx].allocMapInode, -1);
    EXPECT_EQ(g.diskDataVersion, version);
    EXPECT_EQ(descWrites, n <= 2 ? 0 : 2) << "the map inode named, then taken out again";
    EXPECT_EQ(d.sg->allocSetP->poolMapP[idx], nullptr);
    EXPECT_EQ(blocks->freeSubblocks(), freeBefore) << "no block kept";
    // The inode the creation took is free again: the next takes it.
    int32_t ino = -1;
    int64_t lsn = 0;
    ASSERT_EQ(d.sg->fsP->inodeMapP->allocReservedInode(&ino, &lsn), E_OK);
    int wasFree = 0;
    ASSERT_EQ(d.sg->fsP->inodeMapP->deallocInode(ino, 0, &wasFree), E_OK);
    if (lastInode != -1)
    {
      EXPECT_EQ(ino, lastInode);
    }
    lastInode = ino;
  }

  descWrites = 0;
  (void)output();
  ASSERT_EQ(create(), E_OK);
  const SGPoolData &pool = g.poolDataP[idx];
  EXPECT_EQ(pool.poolStatus, PoolValid);
  EXPECT_EQ(pool.allocMapInode, lastInode);
  EXPECT_EQ(g.diskDataVersion, version + 1);
  EXPECT_EQ(descWrites, 2);
  EXPECT_EQ(inodeState(lastInode), InodeUsedBit);
  EXPECT_EQ(statusOf(lastInode), INODE_RESERVED);
  EXPECT_LT(blocks->freeSubblocks(), freeBefore) << "the map file has its blocks";
  std::vector<std::string> lines = output();
  std::vector<std::string> order = {"Creating Allocation Map for storage pool 'data'\n",
                                    "Flushing Allocation Map for storage pool 'data'\n", "Disks up to size "};
  size_t at = 0;
  for (const auto &l : lines)
    if (at < order.size() && l.compare(0, order[at].size(), order[at]) == 0)
      at++;
  EXPECT_EQ(at, order.size()) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines.size() > 0 && lines.back().find("can be added to storage pool 'data'.\n") != std::string::npos);
  // The new map, read back from its file: disk 2's space free.
  SGAllocMap *map = d.sg->allocSetP->poolMapP[idx];
  ASSERT_NE(map, nullptr);
  ASSERT_NE(map->allocFileP, nullptr);
  EXPECT_EQ(map->allocFileP->inodeNum, lastInode);
  for (int64_t sector : {int64_t{2048}, kFormatDiskBytes / 2 / 512, kFormatDiskBytes / 512 - 32})
    EXPECT_TRUE(sectorFree(2, sector, idx)) << sector;

  // Created once, the pool is no longer being added.
  EXPECT_EQ(create(), E_INVAL);
  EXPECT_EQ(descWrites, 2);
}

// The last interrupt point comes after the pool is enabled: the error
// is returned and the working map is left as it is.
TEST_F(PoolCreateTest, AnInterruptAfterThePoolIsEnabledKeepsTheMap)
{
  TriggerPoint::arm("IntrCreateAllocMap6", 1);
  EXPECT_EQ(create(), E_INTR);
  TriggerPoint::arm("IntrCreateAllocMap6", -1);
  const SGPoolData &pool = d.sg->sgDesc.poolDataP[idx];
  EXPECT_EQ(pool.poolStatus, PoolValid);
  ASSERT_NE(pool.allocMapInode, -1);
  EXPECT_EQ(inodeState(pool.allocMapInode), InodeUsedBit);
  EXPECT_NE(d.sg->allocSetP->poolMapP[idx], nullptr);
}

// Refusals before anything changes: a pool that is not being added, a
// pool the table does not hold, a descriptor write that fails (the file
// system panicked: 666, nothing undone).
TEST_F(PoolCreateTest, OnlyAPoolBeingAddedIsCreated)
{
  StripeGroupDesc &g = d.sg->sgDesc;
  const int32_t version = g.diskDataVersion;
  struct Case
  {
    const char *what;
    int32_t status;
    int32_t poolId;
  } cases[] = {
      {"valid", PoolValid, -1},
      {"being deleted", PoolBeingDeleted, -1},
      {"not in use", PoolNotInUse, -1},
      {"another pool id at its index", PoolBeingAdded, -2},
      {"an index past the table", PoolBeingAdded, 9},
  };
  for (const Case &c : cases)
  {
    g.poolDataP[idx].poolStatus = c.status;
    EXPECT_EQ(d.sg->allocSetP->createAllocMap(tool.fd(), c.poolId == -1 ? dataPool : c.poolId == -2 ? dataPool + 0x10000 : c.poolId), E_INVAL) << c.what;
    EXPECT_EQ(g.poolDataP[idx].allocMapInode, -1) << c.what;
    EXPECT_EQ(g.diskDataVersion, version) << c.what;
    EXPECT_EQ(descWrites, 0) << c.what;
  }
  g.poolDataP[idx].poolStatus = PoolBeingAdded;
  sgServices.writeSGDescAndBcast = [](StripeGroup *, int) { return E_IO; };
  EXPECT_EQ(create(), E_PANIC);
  EXPECT_TRUE(d.sg->isPanicked());
  EXPECT_EQ(g.poolDataP[idx].poolStatus, PoolBeingAdded);
}

// Run by the next tests in a child: stops at the point the environment
// names; with disks named, on those, writing the descriptor to them.
TEST_F(PoolCreateTest, StoppedInACreationChild)
{
  const char *env = getenv(kStopEnv);
  if (env == nullptr)
    GTEST_SKIP() << "run as a child only";
  std::string point, disk;
  std::istringstream(env) >> point >> disk;
  if (!disk.empty())
  {
    ASSERT_NO_FATAL_FAILURE(giveDescAreas());
    // The format is over: the descriptor is written as a manager writes it.
    d.sg->beingFormatted = 0;
    sgServices.writeSGDescAndBcast = writeDescToDisks;
  }
  TriggerPoint::arm(point.c_str(), 1);
  Errno err = create();
  ADD_FAILURE() << "the creation went past " << point << ": " << err;
}

TEST_F(PoolCreateTest, EveryStopPointStopsTheCreation)
{
  if (getenv(kStopEnv) != nullptr)
    GTEST_SKIP();
  for (int n = 1; n <= 6; n++)
  {
    const std::string env = std::string(kStopEnv) + "=StopCreateAllocMap" + std::to_string(n);
    int status = runChildTest(env, "PoolCreateTest.StoppedInACreationChild");
    ASSERT_TRUE(WIFEXITED(status)) << env << " " << status;
    EXPECT_EQ(WEXITSTATUS(status), 114) << env;
  }
}

// A creation ended by a stop after the descriptor named its inode (the
// third point: no file made yet) leaves the pool being added with that
// inode allocated and logged.  The next creation gives it back before it
// takes one: the pool becomes valid with its map and no inode or block
// is kept that the descriptor does not name.  A named inode the map does not hold
// is refused as damaged.
TEST_F(PoolCreateTest, TheNextCreationTakesUpTheInodeAStoppedOneLeft)
{
  StripeGroupDesc &g = d.sg->sgDesc;
  SGInodeMap *imap = d.sg->fsP->inodeMapP;
  int32_t left = -1;
  int64_t lsn = 0;
  ASSERT_EQ(imap->allocReservedInode(&left, &lsn), E_OK);
  ASSERT_NE(left, -1);
  ASSERT_EQ(imap->finishAllocation(left, lsn), E_OK);
  g.poolDataP[idx].allocMapInode = left;
  ASSERT_EQ(inodeState(left), InodeUsedBit);

  ASSERT_EQ(create(), E_OK);
  const SGPoolData &pool = g.poolDataP[idx];
  EXPECT_EQ(pool.poolStatus, PoolValid);
  ASSERT_NE(pool.allocMapInode, -1);
  EXPECT_EQ(inodeState(pool.allocMapInode), InodeUsedBit);
  if (pool.allocMapInode != left)
  {
    EXPECT_EQ(inodeState(left), InodeFreeBit) << "the stopped creation's inode leaked";
  }
  SGAllocMap *map = d.sg->allocSetP->poolMapP[idx];
  ASSERT_NE(map, nullptr);
  ASSERT_NE(map->allocFileP, nullptr);
  EXPECT_EQ(map->allocFileP->inodeNum, pool.allocMapInode);
  EXPECT_TRUE(sectorFree(2, kFormatDiskBytes / 2 / 512, idx));

  // Left with its file made and formatted (the fourth and fifth points):
  // the next creation gives the file's blocks back as well.
  const int64_t freeWithOneMap = blocks->freeSubblocks();
  const int32_t fileInode = pool.allocMapInode;
  dropMap();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(create(), E_OK);
  EXPECT_EQ(pool.poolStatus, PoolValid);
  EXPECT_EQ(blocks->freeSubblocks(), freeWithOneMap) << "the left file's blocks given back";
  if (pool.allocMapInode != fileInode)
  {
    EXPECT_EQ(inodeState(fileInode), InodeFreeBit) << "the left file's inode leaked";
  }

  g.poolDataP[idx].poolStatus = PoolBeingAdded;
  const int32_t mapInode = pool.allocMapInode;
  // Names no stopped creation of this pool can have left: out of range,
  // the inode file, the system pool's map, the first log, the fileset
  // metadata file and the policy file (both additional reserved inodes).
  // None is given back, and the files they name stay as they are.
  const int32_t systemMap = g.poolDataP[0].allocMapInode;
  int32_t policy = -1;
  ASSERT_EQ(createPolicyFile(d.sg, "RULE SET POOL 'system'", 22, &policy), E_OK);
  ASSERT_EQ(d.sg->fsP->inodeMapP->finishAllocation(policy, 0), E_OK);
  g.policyInode = policy;
  for (int32_t bad : {-7, g.maxInodes + 1000000, 0, systemMap, g.logDataP[0].logInodeNum,
                      g.filesetMetadataFileInode, policy})
  {
    g.poolDataP[idx].allocMapInode = bad;
    const bool inRange = bad >= 0 && bad < g.maxInodes;
    const int status = inRange ? statusOf(bad) : 0;
    descWrites = 0;
    EXPECT_EQ(create(), E_VALIDATE) << bad;
    EXPECT_EQ(descWrites, 0) << bad;
    EXPECT_EQ(g.poolDataP[idx].allocMapInode, bad);
    if (inRange)
    {
      EXPECT_EQ(inodeState(bad), InodeUsedBit) << bad;
      EXPECT_EQ(statusOf(bad), status) << bad;
    }
  }
  char *text = nullptr;
  int len = 0;
  EXPECT_EQ(readPolicyFile(d.sg, policy, &text, &len), E_OK);
  free(text);
  g.poolDataP[idx].allocMapInode = mapInode;
  g.poolDataP[idx].poolStatus = PoolValid;
}

// A creation stopped in a child on this test's disks: at the third point
// (the descriptor names the map inode, no file made yet: the file the
// format made there for the pool is cleared from the disk first) and at
// the fifth (the file made and formatted).  The restart from what the
// child left (descriptor read back, log replayed, file system opened)
// finds the pool still being added with that inode named; the next
// creation enables it with its map on disk, and every additional reserved
// inode that holds a file is one the descriptor names.
TEST_F(PoolCreateTest, ARestartAfterAStoppedCreationEndsWithThePoolAndItsMap)
{
  if (getenv(kStopEnv) != nullptr)
    GTEST_SKIP();
  for (int point : {3, 5})
  {
    SCOPED_TRACE(point);
    takeDown();
    const std::string env =
      std::string(kStopEnv) + "=StopCreateAllocMap" + std::to_string(point) + " " + paths[0] + " " + paths[1];
    int status = runChildTest(env, "PoolCreateTest.StoppedInACreationChild");
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 114);
    ASSERT_NO_FATAL_FAILURE(openDisksAndReadDesc());
    StripeGroupDesc &g = d.sg->sgDesc;
    const SGPoolData &pool = g.poolDataP[idx];
    EXPECT_EQ(pool.poolStatus, PoolBeingAdded);
    const int32_t left = pool.allocMapInode;
    ASSERT_NE(left, -1) << "the descriptor the child wrote names its inode";
    if (point == 3)
    {
      ASSERT_NO_FATAL_FAILURE(clearInodeRecord(left));
    }
    ASSERT_NO_FATAL_FAILURE(replayAndOpen());

    ASSERT_EQ(create(), E_OK);
    EXPECT_EQ(pool.poolStatus, PoolValid);
    ASSERT_NE(pool.allocMapInode, -1);
    EXPECT_EQ(statusOf(pool.allocMapInode), INODE_RESERVED);
    SGAllocMap *map = d.sg->allocSetP->poolMapP[idx];
    ASSERT_NE(map, nullptr);
    ASSERT_NE(map->allocFileP, nullptr);
    EXPECT_EQ(map->allocFileP->inodeNum, pool.allocMapInode);
    for (int64_t sector : {int64_t{2048}, kFormatDiskBytes / 2 / 512, kFormatDiskBytes / 512 - 32})
      EXPECT_TRUE(sectorFree(2, sector, idx)) << sector;
    auto named = [&g](int32_t ino) {
      if (ino == g.policyInode || ino == g.filesetMetadataFileInode)
        return true;
      for (int i = 0; i < g.maxSGPoolItems; i++)
        if (g.poolDataP[i].poolStatus != PoolNotInUse &&
            (g.poolDataP[i].allocMapInode == ino || g.poolDataP[i].allocSumInode == ino))
          return true;
      for (int i = 0; i < g.nLogDataItems; i++)
        if (g.logDataP[i].logInodeNum == ino)
          return true;
      return false;
    };
    for (int32_t ino = g.addReservedInodeNum; ino < g.addReservedInodeNum + g.nAddReservedInodes; ino++)
      if (statusOf(ino) != 0)
      {
        EXPECT_TRUE(named(ino)) << ino << " holds a file the descriptor does not name";
      }
  }
}

TEST(FormatSizes, MaxDiskSizeTextsAndTheExtendedAttributeFileBlock)
{
  StripeGroupDesc g{};
  g.diskAddrSize = 12;
  g.sectorSize = 512;
  struct
  {
    int daSize;
    int64_t bytes;
    const char *text;
  } cases[] = {
      {12, 500000000000LL, "500 GB"},   {12, 10000000000LL, "10.0 GB"},
      {12, 12000000000LL, "12 GB"},     {12, 9500000000LL, "9.5 GB"},
      {6, 4000000000000LL, "1.1 TB"},   {12, 2000000000000000000LL, "2000 PB"},
      {12, 5000000LL, "5.0 MB"},
  };
  for (const auto &c : cases)
  {
    g.diskAddrSize = c.daSize;
    char text[64];
    formatMaxDiskSize(g, c.bytes, text, sizeof text);
    EXPECT_STREQ(text, c.text) << c.bytes;
  }
  g.diskAddrSize = 6;
  g.sectorSize = -1;
  char text[64];
  formatMaxDiskSize(g, 1LL << 50, text, sizeof text);
  EXPECT_STREQ(text, "1.1 TB") << "a sector size of -1 counts as 512";

  struct
  {
    int subblockSize;
    int subblocks;
    Errno err;
  } xattr[] = {{512, 32, E_OK}, {8192, 2, E_OK}, {16384, 1, E_OK}, {128, 128, E_OK}, {64, 0, E_INVAL}};
  for (const auto &x : xattr)
  {
    int n = -1;
    EXPECT_EQ(xattrFileBlockSubblocks(x.subblockSize, &n), x.err) << x.subblockSize;
    EXPECT_EQ(n, x.subblocks) << x.subblockSize;
  }
}

TEST(FormatAdvice, EachFailurePrintsItsHeaderAndOptions)
{
  struct
  {
    const char *what;
    std::function<void(int)> print;
    std::vector<std::string> options;  // "+a" increase -a, "-i" decrease -i
    int header;
  } cases[] = {
      {"inode file, no space", [](int fd) { eprtInodeFileFail(fd, 28); }, {"+a", "-i", "-m"}, 157},
      {"inode file, other", [](int fd) { eprtInodeFileFail(fd, 5); }, {"+a", "+f", "+I", "-M"}, 157},
      {"alloc map, no space", [](int fd) { eprtAllocMapFail(fd, 28); }, {"+f", "-m"}, 157},
      {"alloc map, other", [](int fd) { eprtAllocMapFail(fd, 5); }, {"+f", "+i", "+I", "-M"}, 157},
      {"root dir, no space", [](int fd) { eprtSpecialFileFail(3, fd, 28); }, {"+f", "-r"}, 172},
      {"ACL data, other", [](int fd) { eprtSpecialFileFail(4, fd, 5); }, {"+f", "+i", "+I", "-M"}, 173},
      {"log, 59", [](int fd) { eprtLogFileFail(fd, 59); }, {"+f", "-i"}, 157},
      {"log, 27", [](int fd) { eprtLogFileFail(fd, 27); }, {"+i", "+f", "-t"}, 157},
      {"log, other", [](int fd) { eprtLogFileFail(fd, 5); }, {}, 157},
  };
  for (const auto &c : cases)
  {
    CmdToolPeer tool;
    c.print(tool.fd());
    std::vector<CmdToolPeer::Record> recs = tool.records();
    ASSERT_EQ(recs.size(), c.options.size() + 1) << c.what;
    EXPECT_EQ(recs[0].set, 8);
    EXPECT_EQ(recs[0].number, c.header) << c.what;
    for (size_t i = 0; i < c.options.size(); i++)
    {
      const std::string &o = c.options[i];
      std::string want = std::string("    ") + (o[0] == '+' ? "increase" : "decrease") + " the value for -" +
                         o.substr(1) + "\n";
      EXPECT_EQ(recs[i + 1].text, want) << c.what;
      EXPECT_EQ(recs[i + 1].number, o[0] == '+' ? 114 : 115);
    }
  }
}

// After a format a file's allocator places its blocks through the pool's
// map on the map's and its own descriptor copies without being told its
// copy is stale: the map goes on to ask the allocation manager for a
// region (no manager runs here: the requests are answered "no space", so
// the allocation ends with 28).  It runs in a thread of its own so that
// an allocation that never ends fails the test (the file system is then
// panicked, which ends it).
TEST_F(FormatFSTest, AFilesAllocatorAfterAFormatAsksTheManagerForARegion)
{
  prepare(Params());
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(PVXFormat(d.sg, tool.fd()), E_OK);
  ASSERT_NE(d.sg->allocSetP.get(), nullptr);
  ASSERT_EQ(getAllocP(d.sg), d.sg->allocSetP.get());
  resetScriptedAllocMgr();
  ScriptedAllocMgrRecord &mgr = scriptedAllocMgrRecord;
  mgr.scripted = true;
  mgr.requestRegionScripted = ScriptedAllocMgrRecord::MaxCalls;
  for (Errno &e : mgr.requestRegionAnswer)
    e = E_NOSPC;
  Errno err = E_OK;
  FileAllocator *a = d.sg->getFileAllocator(0, 1, 0, &err);
  ASSERT_NE(a, nullptr) << err;
  fsDiskAddr block;
  Errno result = -1;
  std::atomic<bool> finished{false};
  Job job([&] {
    result = a->alloc(1, 32, 0, &block, nullptr);
    finished = true;
  });
  job.start();
  const bool ended = eventually([&] { return finished.load(); }, std::chrono::milliseconds(20000));
  if (!ended)
    d.sg->panicked = 1;
  job.done.wait();
  d.sg->freeFileAllocator(a);
  unhookScriptedAllocMgr();
  d.sg->panicked = 0;
  ASSERT_TRUE(ended) << "the allocation never ended";
  EXPECT_EQ(result, E_NOSPC);
  EXPECT_EQ(block.nValidDiskAddrs, 0);
  EXPECT_GE(mgr.requestRegionCalls, 1);
  EXPECT_GE(mgr.requestRegionPool[0], 1);
}

}  // namespace
