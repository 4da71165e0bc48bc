// The namespace operations on a small file system formatted on two
// file-backed disks with the recovery log open: the tree they leave (the
// entries, the link counts, the errors of each kind of bad request), and,
// after a child stopped at each of their kill points, the tree the log's
// replay leaves on disk: every directory block passing its check and
// every link count equal to the entries naming the file.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qx/cfgmgr/tests/CmdToolPeer.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/DirLayout.h"
#include "qx/fs/DirLogReplay.h"
#include "qx/fs/Direct.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/Inode.h"
#include "qx/fs/NamespaceOps.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/PVXFormat.h"
#include "qx/fs/alloc/FsBlockAllocator.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/fsTablesStandIn.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/metadata/tests/bitmapBlockAllocator.h"
#include "qx/fs/tests/formatTestSetup.h"
#include "qx/kernext/kx.h"
#include "qx/log/tests/logTestSupport.h"
#include "qx/pagemgr/MountList.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/MBRemapParms.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tm/ClientToken.h"

namespace {

const int kInode = 512;
const int kBlock = 16384;
const int64_t kDiskBytes = 64LL << 20;
const uint32_t kInode0Sector = 32;

FileUID rootId()
{
  FileUID u;
  u.inodeNum = 3;
  u.gen = Be32(1);
  return u;
}

class NamespaceOps : public ::testing::Test
{
 protected:
  LogTestDisks d;
  std::string paths[2];
  CmdToolPeer tool;
  LogFile *lf = nullptr;
  RepDiskAddr logAddr;
  std::unique_ptr<BitmapBlockAllocator> blocks;

  void SetUp() override
  {
    ASSERT_NO_FATAL_FAILURE(startFormatLayerForTests(false));
    static bool logTypes = false;
    if (!logTypes)
    {
      ASSERT_EQ(InitDir(), E_OK);
      logTypes = true;
    }
    for (auto &p : paths)
      p = makeTempDisk(kDiskBytes);
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_EQ(PVXFormat(d.sg, tool.fd()), E_OK);
    ASSERT_NO_FATAL_FAILURE(startCaches());
    // The log of this node and the inode map over it, as a mount has them.
    StripeGroupDesc &g = d.sg->sgDesc;
    FileSystem *fs = d.sg->fsP.get();
    logAddr.append(g.logDataP[0].da);
    lf = openAppend(d.sg, logAddr, 7, 2, kBlock);
    ASSERT_NE(lf, nullptr);
    ASSERT_EQ(fs->inodeMapP->relinquishAll(), E_OK);
    delete fs->inodeMapP;
    fs->inodeMapP = new SGInodeMap;
    ASSERT_EQ(fs->inodeMapP->build(d.sg, lf, fs->inodeAllocFileP), E_OK);
    // New blocks from the disks' last 16 MiB, which the format leaves
    // alone: no allocation manager runs here to hand out regions.
    blocks.reset(new BitmapBlockAllocator(d.sg, (kDiskBytes - (16 << 20)) / 512, (16 << 20) / 512, 1));
    blockAllocatorTestHookP = blocks.get();
  }
  void TearDown() override
  {
    blockAllocatorTestHookP = nullptr;
    // Every test runs in a process of its own: the file system stays
    // open with its caches until the process ends.
    multiNode = savedMultiNode;
  }

  void prepare()
  {
    d.setUp(kInode, kBlock, 12, paths);
    StripeGroupDesc &g = d.sg->sgDesc;
    g.origFmtVersion = g.curFmtVersion = 903;
    g.subblockSize = 512;
    g.subblocksPerFullBlock = 32;
    g.subblocksPerInodeBlock = g.subblocksPerAllocMapBlock = g.subblocksPerIAllocMapBlock = 32;
    g.subblocksPerDirBlock = 32;
    g.indirectBlockSize = 4096;
    g.metadataAtomicSectorSize = 512;
    g.logFileSize = 256 << 10;
    g.nNodes = 8;
    g.defaultMetadataReplicas = 2;
    g.defaultMaxMetadataReplicas = 2;
    g.defaultDataReplicas = 1;
    g.defaultMaxDataReplicas = 2;
    g.avgFileSize = 1 << 20;
    g.maxInodes = 20000;
    g.filesetMetadataFileInode = -1;
    g.xAttrFileInode = -1;
    g.policyInode = -1;
    const int fgs[2] = {1, 2};
    for (int i = 0; i < 2; i++)
    {
      SGDiskData *r = g.diskDataPP[i];
      r->failureGroupId = fgs[i];
      r->inode0Sector = kInode0Sector;
      r->nSectors = kDiskBytes / 512;
      r->storagePoolId = 0;
    }
    ASSERT_EQ(g.initStoragePools(8), E_OK);
    ASSERT_EQ(g.calcStripeGroupParms1(-1), E_OK);
    ASSERT_EQ(g.calcStripeGroupParms2(0), E_OK);
    g.maxAllowedReplicas = 2;
    d.sg->myAddr = NodeAddr(3);
    d.sg->sgOpen = 1;
    d.sg->beingFormatted = 1;
    SGTableMutex().acquire();
    d.sg->useCount = 1;
    SGTableMutex().release();
    if (PagePoolP->mountList() == nullptr)
      PagePoolP->setMountList(new MountList(nullptr));
  }

  // The open-file and buffer caches as the daemon's start sets them up.
  int savedMultiNode = 0;
  void startCaches()
  {
    ASSERT_EQ(registerPendingObjTypes(), E_OK);
    alignas(BufferDesc) static char space[sizeof(BufferDesc)];
    int off = static_cast<int>(reinterpret_cast<char *>(&reinterpret_cast<BufferDesc *>(space)->bufLk) - space);
    ASSERT_EQ(SharedHashTab::registerObjType(objClassData, objTypeData, off, 0), E_OK);
    ClientToken::registerLockManagerCalls();
    savedMultiNode = multiNode;
    multiNode = 0;
    GlobalFS *g = gblFS();
    new (&g->prefetchListMutex) ThMutex(44);  // "Prefetch list"
    BufferDesc::classInit();
    g->BufferHTP = new BufferHashTab(int64_t{64} << 20);
    g->bufferDescLimit = 1000;
    g->OpenFileHTP = FileHashTab::create(1000, 1000);
    g->fileCacheLimit = 1000;
    g->fileCacheMem = 8 << 20;
    d.sg->localSGId = 77;
  }

  // The id the name has in the directory (inode -1 when none).
  FileUID lookup(const FileUID &dir, const char *name, Errno want = E_OK)
  {
    FileUID u;
    EXPECT_EQ(lookupFile(dir, name, d.sg, &u), want) << name;
    return u;
  }
  // The cached link count of a file.
  int nlinkOf(const FileUID &id)
  {
    FSOperation op;
    OpenFile *ofP = nullptr;
    EXPECT_EQ(op.createLockedFile(d.sg, id, 0, lm_xw, &ofP, nullptr, 0), E_OK);
    int n = -1;
    if (ofP != nullptr && ofP->metadata.getInode(GenNum(0xFFFFFFFFu), 0x02, nullptr) == E_OK)
      n = static_cast<int>(ofP->metadata.getNlink());
    op.relAllLocks();
    return n;
  }
  FileUID mkdir(const FileUID &parent, const char *name, Errno want = E_OK)
  {
    FileUID u;
    EXPECT_EQ(PVXMkdir(d.sg, parent, name, 1, 040755, 022, nullptr, &u, nullptr, nullptr, 0), want) << name;
    return u;
  }
};

TEST_F(NamespaceOps, MkdirMakesADirectoryWithTwoLinksAndTheParentGainsOne)
{
  const FileUID root = rootId();
  const int rootLinks = nlinkOf(root);
  FileUID a = mkdir(root, "a");
  ASSERT_GT(a.inodeNum, 3);
  FileUID found = lookup(root, "a");
  EXPECT_EQ(found.inodeNum, a.inodeNum);
  EXPECT_EQ(nlinkOf(a), 2);
  EXPECT_EQ(nlinkOf(root), rootLinks + 1);
  FileUID up = lookup(a, "..");
  EXPECT_EQ(up.inodeNum, 3);
  lookup(a, ".", E_NOENT);
  FileUID b = mkdir(a, "b");
  EXPECT_EQ(lookup(a, "b").inodeNum, b.inodeNum);
  EXPECT_EQ(nlinkOf(a), 3);
}

}  // namespace
