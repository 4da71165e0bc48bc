// The create handlers' fixture: the namespace fixture with the daemon
// serving the module's requests and records holding the daemon's own
// addresses, and what its tests make and read back.
#ifndef QX_FS_TESTS_CREATEHANDLERSFIXTURE_H
#define QX_FS_TESTS_CREATEHANDLERSFIXTURE_H

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/Create.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/PVXOpen.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/fs/tests/namespaceFixture.h"
#include "qx/tasking/MBXVFSParms.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/xvfsFrame.h"

namespace {

const uint32_t kReg = 0100644;

// The namespace fixture under this suite's name; the killed child runs
// the fixture's own KilledChild below.  The records name the file system,
// files and instances in the module's form of the daemon's addresses.
class CreateHandlers : public NamespaceOps
{
 public:
  void SetUp() override
  {
    NamespaceOps::SetUp();
    if (d.sg == nullptr)
      return;
    // A mounted file system's home cluster: an open by id counts a use.
    ccP = new ClusterConfiguration(0, 100);
    ccP->ccUseCount = 1;
    d.sg->homeClusterP = ccP;
    savedBase = SharedSegmentSwizzledBase;
    savedMax = SharedSegmentSwizzledMax;
    savedActive = shSeg()->daemonActive;
    SharedSegmentSwizzledBase = 1;
    SharedSegmentSwizzledMax = 0xFFFFFFFEu;
    shSeg()->daemonActive = 1;
  }
  void TearDown() override
  {
    shSeg()->daemonActive = savedActive;
    SharedSegmentSwizzledBase = savedBase;
    SharedSegmentSwizzledMax = savedMax;
    NamespaceOps::TearDown();
  }
  ClusterConfiguration *ccP = nullptr;
  uint32_t savedBase = 0, savedMax = 0;
  int32_t savedActive = 0;
};

inline ext_cred_t cred(uint32_t uid, uint32_t gid)
{
  ext_cred_t c{};
  c.uid = uid;
  c.gid = gid;
  return c;
}

struct Made
{
  Errno err = E_OK;
  FileUID id;
  unsigned existed = 0;
};

inline Made create(NamespaceOps *t, const FileUID &dir, const char *name, int openFlags = 0, uint32_t mode = kReg,
                   uint64_t rdev = 0, const ext_cred_t *credP = nullptr, int createFlags = 0)
{
  Made m;
  m.existed = 7;
  m.err = PVXCreate(t->d.sg, dir, name, openFlags, credP, 1, mode, 022, rdev, &m.id, nullptr, nullptr, createFlags,
                    0, &m.existed);
  return m;
}

// The cached inode's mode, group and size.
struct Attrs
{
  uint32_t mode = 0, gid = 0;
  int64_t size = -1;
  uint32_t dev = 0;
};
inline Attrs attrsOf(NamespaceOps *t, const FileUID &id)
{
  Attrs a;
  FSOperation op;
  OpenFile *ofP = nullptr;
  EXPECT_EQ(op.createLockedFile(t->d.sg, id, 0, lm_xw, &ofP, nullptr, 0), E_OK);
  if (ofP != nullptr && ofP->metadata.getInode(GenNum(0xFFFFFFFFu), 0x02, nullptr) == E_OK)
  {
    a.mode = ofP->metadata.getMode();
    a.gid = ofP->metadata.getOwnerGid();
    a.size = ofP->metadata.getFileSize();
    a.dev = ofP->metadata.inode.var.dev.devNum;
  }
  op.relAllLocks();
  return a;
}

// Inodes the map does not count as free among the n from first on.
inline int takenInodes(NamespaceOps *t, int first, int n)
{
  int taken = 0;
  for (int i = std::max(first, 0); i < first + n; i++)
  {
    FatBit s = InodeFreeBit;
    EXPECT_EQ(t->d.sg->fsP->inodeMapP->queryInode(i, &s), E_OK);
    taken += s != InodeFreeBit;
  }
  return taken;
}

// A pattern that differs per block, so that a replica of another block
// shows.
inline std::string blockPattern(int n, int seed)
{
  std::string s(static_cast<size_t>(n), '\0');
  for (int i = 0; i < n; i++)
    s[static_cast<size_t>(i)] = static_cast<char>('a' + (i * 5 + seed) % 26);
  return s;
}

// Block b's address in the file's block map.
inline fsDiskAddr mappedBlock(OpenFile *ofP, int64_t b)
{
  fsDiskAddr a;
  a.setNULL();
  a.nSubblocks = 0;
  EXPECT_EQ(ofP->metadata.retrieveDataBlockDiskAddr(b, nullptr, &a, nullptr, 0), E_OK);
  return a;
}
// The file's blocks written through its buffers and flushed.
inline void writeBlocks(OpenFile *ofP, int blocks, int blockBytes)
{
  for (int b = 0; b < blocks; b++)
  {
    // A block past what the inode maps raises the level, and the first
    // block of each further indirect block makes that block: the writer
    // does both under the flush flag.
    const FileMetadata &m = ofP->metadata;
    const bool raise = m.needIndirectionLevelIncrease(b) != 0 ||
                       (m.getIndirectionLevel() >= 2 && m.dataBlocksPerIndirectBlock > 0 &&
                        b % m.dataBlocksPerIndirectBlock == 0);
    if (raise)
    {
      ASSERT_EQ(ofP->AcquireFlushFlag(0, 0), E_OK);
      ASSERT_EQ(ofP->metadata.intendModifyIndirect(b, 1), E_OK);
      ofP->ReleaseFlushFlag(0);
    }
    FSOperation w;
    ASSERT_EQ(w.acquireBuffer(b, lm_xw, ofP, fsoFetchBlock | LO_CREAT), E_OK);
    const std::string bytes = blockPattern(blockBytes, b);
    FilePosition pos{int64_t{b} * blockBytes, b, 0};
    ASSERT_EQ(w.bgP->modifyBuffer(&w, bytes.data(), static_cast<int32_t>(bytes.size()), &pos, 0), E_OK);
    w.releaseBuffer(0, lm_nl);
  }
  ASSERT_EQ(ofP->metadata.flushFile(0, WholeFileRange, nullptr, nullptr, nullptr), E_OK);
}

// A request record in shared memory, as the module posts it.
template <class T>
inline T *record(uint32_t code)
{
  void *a = shSeg()->unpinnedMallocPool.shAlloc(sizeof(T), mdShort, muGeneral, nullptr, "test record");
  memset(a, 0, sizeof(T));
  auto *p = static_cast<T *>(a);
  p->hdr.msgType = code;
  return p;
}
inline void freeRecord(void *p)
{
  shSeg()->unpinnedMallocPool.shFree(p, muGeneral);
}
inline MBFileUID mbId(const FileUID &u)
{
  return MBFileUID{static_cast<uint32_t>(u.inodeNum), u.gen.get(), static_cast<uint32_t>(u.snapId),
                   static_cast<uint32_t>(u.filesetId)};
}

}  // namespace

#endif
