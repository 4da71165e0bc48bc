// The fixture of the namespace operations' tests and benchmark: a small
// file system formatted on two file-backed disks, the open-file and
// buffer caches, the recovery log open for this node, new blocks from a
// plain allocator; and what the tests read back from the disks.
#ifndef QX_FS_TESTS_NAMESPACEFIXTURE_H
#define QX_FS_TESTS_NAMESPACEFIXTURE_H

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qx/cfgmgr/tests/CmdToolPeer.h"
#include "qx/disk/DiskLock.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/fs/AclImage.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/DirLayout.h"
#include "qx/fs/DirLogReplay.h"
#include "qx/fs/Direct.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/NamespaceOps.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/fs/PVXFormat.h"
#include "qx/fs/alloc/FsBlockAllocator.h"
#include "qx/fs/NamespaceFrame.h"
#include "qx/fs/alloci/InodeAllocRecord.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/OpenFileObjTypes.h"
#include "qx/fs/AclAccessCheck.h"
#include "qx/fs/AclStore.h"
#include "qx/fs/metadata/BlockMapLog.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/metadata/tests/bitmapBlockAllocator.h"
#include "qx/fs/tests/formatTestSetup.h"
#include "qx/kernext/kx.h"
#include "qx/log/UpdateLogger.h"
#include "qx/log/tests/logTestSupport.h"
#include "qx/pagemgr/MountList.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/MBRemapParms.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tm/ClientToken.h"

namespace {

const char *const kChildEnv = "KOVA_NS_CHILD";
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
 public:
  LogTestDisks d;
  std::string paths[2];
  CmdToolPeer tool;
  LogFile *lf = nullptr;
  RepDiskAddr logAddr;
  std::unique_ptr<BitmapBlockAllocator> blocks;
  const char *child = nullptr;
  // The log's size; a benchmark asks for more.
  int logBytes = 256 << 10;
  // Block and subblock sizes; a benchmark asks for what qxcrfs makes by
  // default (256 KiB blocks of 8 KiB subblocks, a 4 MiB log).
  int blockBytes = kBlock;
  int subblockBytes = 512;
  // Each disk's bytes: the format sizes the inode file by them, and no
  // manager here grows it, so a benchmark that makes more files than
  // 64 MiB disks hold inodes for asks for larger disks.
  int64_t diskBytes = kDiskBytes;
  void useFormatDefaults()
  {
    blockBytes = 256 << 10;
    subblockBytes = 8192;
    logBytes = 4 << 20;
  }

  static std::vector<std::string> split(const std::string &text)
  {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); i++)
      if (i == text.size() || text[i] == '|')
      {
        out.push_back(text.substr(start, i - start));
        start = i + 1;
      }
    return out;
  }

  void SetUp() override
  {
    // The file system of a test stays open with its caches until its
    // process ends: each test needs a process of its own, as ctest runs
    // them.
    static int testsInProcess = 0;
    if (testsInProcess++ > 0)
      GTEST_SKIP() << "run each test in a process of its own (ctest does)";
    ASSERT_NO_FATAL_FAILURE(startFormatLayerForTests(false));
    static bool logTypes = false;
    if (!logTypes)
    {
      // The directory and block-map records and the inodes' staged
      // write-back for wraps, as the daemon's start registers them.
      ASSERT_EQ(InitDir(), E_OK);
      ASSERT_EQ(InitBlockMapLog(), E_OK);
      FileMetadata::registerLogWrapRuns();
      logTypes = true;
    }
    child = getenv(kChildEnv);
    if (child != nullptr)
    {
      // A child formats the parent's disks again, the same way.
      std::vector<std::string> f = split(child);
      ASSERT_EQ(f.size(), 4u) << child;
      paths[0] = f[2];
      paths[1] = f[3];
    }
    else
    {
      for (auto &p : paths)
        p = makeTempDisk(diskBytes);
    }
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_EQ(PVXFormat(d.sg, tool.fd()), E_OK);
    ASSERT_NO_FATAL_FAILURE(startCaches());
    // The log of this node and the inode map over it, as a mount has them.
    StripeGroupDesc &g = d.sg->sgDesc;
    FileSystem *fs = d.sg->fsP.get();
    logAddr.append(g.logDataP[0].da);
    lf = openAppend(d.sg, logAddr, 7, 2, blockBytes);
    ASSERT_NE(lf, nullptr);
    ASSERT_EQ(fs->inodeMapP->relinquishAll(), E_OK);
    delete fs->inodeMapP;
    fs->inodeMapP = new SGInodeMap;
    ASSERT_EQ(fs->inodeMapP->build(d.sg, lf, fs->inodeAllocFileP), E_OK);
    // New blocks from the disks' last 16 MiB, which the format leaves
    // alone, in subblocks of the file system's size: no allocation
    // manager runs here to hand out regions.
    blocks.reset(new BitmapBlockAllocator(d.sg, (diskBytes - (16 << 20)) / 512, (16 << 20) / 512, subblockBytes / 512));
    fileBlockAllocatorP = blocks.get();
  }
  void TearDown() override
  {
    if (d.sg == nullptr)
      return;
    fileBlockAllocatorP = nullptr;
    if (child == nullptr)
    {
      for (auto &p : paths)
        unlink(p.c_str());
    }
    // Every test runs in a process of its own: the file system stays
    // open with its caches until the process ends.
    multiNode = savedMultiNode;
  }

  void prepare()
  {
    d.setUp(kInode, blockBytes, 12, paths);
    StripeGroupDesc &g = d.sg->sgDesc;
    g.origFmtVersion = g.curFmtVersion = 903;
    g.subblockSize = subblockBytes;
    g.subblocksPerFullBlock = blockBytes / subblockBytes;
    g.subblocksPerInodeBlock = g.subblocksPerAllocMapBlock = g.subblocksPerIAllocMapBlock = g.subblocksPerFullBlock;
    g.subblocksPerDirBlock = 32;
    g.indirectBlockSize = 4096;
    g.metadataAtomicSectorSize = 512;
    g.logFileSize = logBytes;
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
      r->nSectors = diskBytes / 512;
      r->storagePoolId = 0;
    }
    ASSERT_EQ(g.initStoragePools(8), E_OK);
    ASSERT_EQ(g.calcStripeGroupParms1(-1), E_OK);
    ASSERT_EQ(g.calcStripeGroupParms2(0), E_OK);
    g.maxAllowedReplicas = 2;
    d.sg->myAddr = NodeAddr(3);
    // Cached descriptors are keyed apart from an earlier test's file
    // system in this process.
    static int nextSGId = 77;
    d.sg->localSGId = nextSGId++;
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
    static bool types = false;
    if (!types)
    {
      types = true;
      ASSERT_EQ(registerOpenFileObjTypes(), E_OK);
      alignas(BufferDesc) static char space[sizeof(BufferDesc)];
      int off = static_cast<int>(reinterpret_cast<char *>(&reinterpret_cast<BufferDesc *>(space)->bufLk) - space);
      ASSERT_EQ(SharedHashTab::registerObjType(objClassData, objTypeData, off, 0), E_OK);
      ClientToken::registerLockManagerCalls();
      new (&gblFS()->prefetchListMutex) ThMutex(44);  // "Prefetch list"
      new (&gblFS()->globalMutex) ThMutex(14);        // "FS global"
      BufferDesc::classInit();
      // What the file cache does to a retired, compacted or expanded file,
      // as the daemon's start installs it: a retired file's kept inode
      // header goes, so that its object, reused for another inode, reads
      // that inode.
      installFileCacheHooks();
    }
    savedMultiNode = multiNode;
    multiNode = 0;
    // Tables of this test's own: what an earlier test of the process left
    // cached stays behind in its tables.
    GlobalFS *g = gblFS();
    g->BufferHTP = new BufferHashTab(int64_t{64} << 20);
    g->bufferDescLimit = 1000;
    g->OpenFileHTP = FileHashTab::create(1000, 1000);
    g->fileCacheLimit = 1000;
    g->fileCacheMem = 8 << 20;
  }

  // The id the name has in the directory (inode -1 when none).
  FileUID lookup(const FileUID &dir, const char *name, Errno want = E_OK)
  {
    FileUID u;
    EXPECT_EQ(lookupFile(dir, name, d.sg, &u), want) << name;
    return u;
  }
  // The inode of that number locked xw by the operation and read as it
  // is (deleted or without a link too); null when either fails.
  OpenFile *lockInodeNumber(FSOperation &op, int ino)
  {
    FileUID u;
    u.inodeNum = ino;
    u.gen = AnyFileGen;
    OpenFile *ofP = nullptr;
    EXPECT_EQ(op.createLockedFile(d.sg, u, 0, lm_xw, &ofP, nullptr, 0), E_OK);
    if (ofP != nullptr && ofP->metadata.getInode(GenNum(0xFFFFFFFFu), 0x06, nullptr) != E_OK)
    {
      ADD_FAILURE() << "inode " << ino << " not read";
      op.relAllLocks();
      ofP = nullptr;
    }
    return ofP;
  }
  // The inode of that number written behind, without the log (as a
  // cache eviction writes it); false when it cannot be locked or written.
  bool writeInodeBehind(int ino)
  {
    FSOperation op;
    OpenFile *ofP = lockInodeNumber(op, ino);
    if (ofP == nullptr)
      return false;
    const Errno err = ofP->metadata.writeInode(nullptr, 0x01);
    op.relAllLocks();
    EXPECT_EQ(err, E_OK) << "inode " << ino;
    return err == E_OK;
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
  // ---- The tree as the disks hold it (read past every cache).
  struct DiskInode
  {
    int status = 0;
    uint32_t mode = 0, uid = 0, gid = 0;
    int nlink = 0;
    int64_t size = 0;
    uint32_t gen = 0;  // host order
    int lastSubblocks = 0;
    // A data block's bytes, from the inode's own block size.
    int blockBytes = 0;
    std::vector<RepDiskAddr> blocks;
  };
  // The inode's record as the disks hold it.
  std::string inodeImage(int ino)
  {
    const int perBlock = blockBytes / kInode;
    RepDiskAddr da;
    EXPECT_EQ(d.sg->fsP->inodeFileP->getBlockAddr(ino / perBlock, &da, LLOpenFile::gbaMayRead), E_OK);
    return d.readSectors(da.da[0].getDiskNum() - 1, static_cast<int64_t>(da.da[0].getSector()), blockBytes / 512)
      .substr(static_cast<size_t>(ino % perBlock) * kInode, kInode);
  }
  DiskInode diskInode(int ino)
  {
    DiskInode r;
    std::string img = inodeImage(ino);
    const auto *ip = reinterpret_cast<const Inode *>(img.data());
    r.status = IB_status.get(ip->statusLevel);
    r.mode = ip->mode.get();
    r.uid = ip->uid.get();
    r.gid = ip->gid.get();
    r.nlink = ip->nlink.get();
    r.size = static_cast<int64_t>(ip->fileSize.get());
    r.gen = ip->generation.get();
    r.lastSubblocks = ip->lastBlockSubblocks;
    const StripeGroupDesc &g = d.sg->sgDesc;
    r.blockBytes = (1 << IB_fblockSize.get(ip->flagBits)) * g.subblockSize;
    if (S_ISDIR(r.mode) && IB_indirectionLevel.get(ip->statusLevel) == INDIRECTION_DIRECT)
    {
      const auto *slots = reinterpret_cast<const DiskAddr96 *>(img.data() + Inode::getHeaderLen(&g));
      const int64_t nBlocks = (r.size + r.blockBytes - 1) / r.blockBytes;
      for (int64_t b = 0; b < nBlocks; b++)
      {
        RepDiskAddr a;
        a.getFromArray(slots, static_cast<int>(b), ip->maxDataReplicas, g.diskAddrSize);
        r.blocks.push_back(a);
      }
    }
    return r;
  }
  // Walks the tree from the root: every directory block passes its check,
  // every directory's ".." names its parent (its number and the low half
  // of its generation), every link count equals the entries naming the
  // file (a directory: 2 and one per subdirectory).
  // The names found, by path.
  std::map<std::string, int> checkTreeOnDisk()
  {
    std::map<std::string, int> paths;
    std::map<int, int> names, subdirs;
    std::map<int, DiskInode> seen;
    std::vector<std::pair<std::string, int>> todo = {{"", 3}};
    std::map<int, int> parentOf = {{3, 3}};
    DirLayout layout;
    layout.init(&d.sg->sgDesc, d.sg->sgDesc.subblocksPerDirBlock);
    const DirLayout *dlP = &layout;
    while (!todo.empty())
    {
      auto [path, ino] = todo.back();
      todo.pop_back();
      DiskInode di = diskInode(ino);
      seen[ino] = di;
      EXPECT_TRUE(S_ISDIR(di.mode)) << path;
      bool dotDot = false;
      for (size_t b = 0; b < di.blocks.size(); b++)
      {
        const RepDiskAddr &a = di.blocks[b];
        if (a.isNULL())
          continue;
        const bool last = b + 1 == di.blocks.size();
        const int len = last && di.lastSubblocks != 0 ? di.lastSubblocks * d.sg->sgDesc.subblockSize : di.blockBytes;
        std::string blk = d.readSectors(a.da[0].getDiskNum() - 1, static_cast<int64_t>(a.da[0].getSector()), len / 512);
        FileUID dirUid;
        dirUid.inodeNum = ino;
        Direct dv;
        EXPECT_EQ(dv.dinitContig(dlP, nullptr, dirUid, static_cast<int64_t>(b), &blk[0], len, 0, ino == 3), E_OK)
          << path << " block " << b;
        EXPECT_EQ(dv.check(), 0) << path << " block " << b;
        int cursor = 0;
        FileUID u;
        char name[MAX_DIR_NAME + 1];
        while (dv.getEntry(&cursor, &u, name, nullptr) == E_OK)
        {
          if (strcmp(name, "..") == 0)
          {
            dotDot = true;
            EXPECT_EQ(u.inodeNum, parentOf[ino]) << path;
            EXPECT_EQ(u.gen.get() & 0xFFFFu, diskInode(parentOf[ino]).gen & 0xFFFFu) << path << ": \"..\"";
            continue;
          }
          const std::string child = path + "/" + name;
          paths[child] = u.inodeNum;
          names[u.inodeNum]++;
          DiskInode ci = diskInode(u.inodeNum);
          EXPECT_NE(ci.status, INODE_DELETED) << child;
          seen[u.inodeNum] = ci;
          if (S_ISDIR(ci.mode))
          {
            subdirs[ino]++;
            parentOf[u.inodeNum] = ino;
            todo.push_back({child, u.inodeNum});
          }
        }
      }
      EXPECT_TRUE(dotDot) << path << ": no \"..\" entry";
    }
    for (const auto &[ino, di] : seen)
    {
      if (S_ISDIR(di.mode))
      {
        EXPECT_EQ(di.nlink, 2 + subdirs[ino]) << "directory " << ino;
        if (ino != 3)
        {
          EXPECT_EQ(names[ino], 1) << "directory " << ino;
        }
      }
      else
      {
        EXPECT_EQ(di.nlink, names[ino]) << "file " << ino;
      }
    }
    return paths;
  }

  // Runs the scenario in a child on these disks, formatted again the
  // same way (the format places every file alike), armed at the point:
  // the child stops there with 114.  Then the log is replayed onto the
  // disks as the next mount's recovery replays it.
  void killAndReplay(const char *point, const char *scenario)
  {
    // This process's log saw nothing of the child's work.
    closeLog(d.sg, lf);
    lf = nullptr;
    // The child stands for this node's daemon: this process lets go of
    // the disks' hold, as a killed daemon does, though it keeps them open.
    DiskLock::releaseAll(d.sg);
    const std::string env = std::string(kChildEnv) + "=" + point + "|" + scenario + "|" + paths[0] + "|" + paths[1];
    int status = runChildTest(env, "NamespaceOps.KilledChild");
    ASSERT_TRUE(WIFEXITED(status)) << point << " " << status;
    ASSERT_EQ(WEXITSTATUS(status), 114) << point;
    InodeRecoveryList irl;
    ReplayResult r = replayLog(d.sg, logAddr, true, 7, &irl);
    ASSERT_EQ(r.openErr, E_OK);
    ASSERT_EQ(r.recoverErr, E_OK);
  }
  // The scenarios a child runs: what comes before the armed operation,
  // and the operation.
  struct Scenario
  {
    const char *name;
    std::function<void(NamespaceOps *)> before, op;
  };
  static const std::vector<Scenario> &scenarios();
  // Open instances as the module would put them on the free list (no
  // module runs here): a remove-type operation holds one on its target.
  static void stockInstances(int n)
  {
    GlobalFS *g = gblFS();
    for (int i = 0; i < n; i++)
    {
      auto *oiP = new OpenInstance();
      oiP->vinfoP = 0xE0000040u;
      oiP->nextoiP = g->freeOpenInstP.get();
      g->freeOpenInstP = oiP;
    }
  }
  // The address of block 0 of file ino as its cached block map has it.
  fsDiskAddr firstBlockOf(int ino);
  // The scenarios' stand-in for a file that took a freed block: its
  // bytes written there, the place left for the parent to check.
  void giveToNextOwner(const fsDiskAddr &block);
  Errno rmdir(const FileUID &parent, const char *name, int ino)
  {
    return PVXRmdir(d.sg, parent, name, &ino, nullptr, 0);
  }
  Errno remove(const FileUID &dir, const char *name, int ino)
  {
    FileUID t = FileUID::anyGeneration(ino, 0, dir.filesetId);
    return PVXRemove(d.sg, dir, name, &t, 0, 0, nullptr);
  }
  // Renames as the kernel asks: the inodes it found under both names.
  Errno rename(const FileUID &from, const char *fromName, const FileUID &to, const char *toName)
  {
    FileUID src, tgt;
    if (lookupFile(from, fromName, d.sg, &src) != E_OK)
      src.inodeNum = 0;
    if (lookupFile(to, toName, d.sg, &tgt) != E_OK)
      tgt.inodeNum = -1;
    return PVXRename(d.sg, from, fromName, src.inodeNum, to, toName, tgt.inodeNum, 0, nullptr);
  }
  FileUID symlink(const FileUID &dir, const char *name, const char *text = "x")
  {
    FileUID u;
    EXPECT_EQ(PVXSymlink(d.sg, dir, name, text, &u, nullptr, nullptr, 0), E_OK) << name;
    return u;
  }
  FileUID mkdir(const FileUID &parent, const char *name, Errno want = E_OK)
  {
    FileUID u;
    EXPECT_EQ(PVXMkdir(d.sg, parent, name, 1, 040755, 022, nullptr, &u, nullptr, nullptr, 0), want) << name;
    return u;
  }
};

}  // namespace

#endif
