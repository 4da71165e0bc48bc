// Inodes and directory entries made from given attributes (request 11)
// on a file system formatted on two file-backed disks with the recovery
// log: the inode numbers refused, a free inode made a file, directory or
// link from its record and written to disk, the same file brought up to
// date and cut, an inode in use destroyed, the files that stay, a log
// file that keeps coming back, the entries inserted, and the request's
// record.
#include <errno.h>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/fs/CreateMix.h"
#include "qx/fs/MetaInodeMove.h"
#include "qx/fs/metadata/FileAttrRecord.h"
#include "qx/fs/tests/createHandlersFixture.h"

namespace {

class CreateMix : public CreateHandlers
{
 public:
  void TearDown() override
  {
    createMoveMetaInodeHookP = nullptr;
    CreateHandlers::TearDown();
  }
  // An inode the map counts free, from first on.
  int freeInode(int first = 100)
  {
    for (int i = first; i < d.sg->sgDesc.nInodes; i++)
    {
      FatBit s = InodeUsedBit;
      EXPECT_EQ(d.sg->fsP->inodeMapP->queryInode(i, &s), E_OK);
      if (s == InodeFreeBit)
        return i;
    }
    ADD_FAILURE() << "no free inode";
    return -1;
  }
  bool mapFree(int ino)
  {
    FatBit s = InodeUsedBit;
    EXPECT_EQ(d.sg->fsP->inodeMapP->queryInode(ino, &s), E_OK);
    return s == InodeFreeBit;
  }
  // The cached inode's status, size, owner and link count.
  struct Cached
  {
    int status = -1;
    int64_t size = -1;
    uint32_t uid = 0;
    int nlink = -1;
  };
  Cached cached(int ino)
  {
    Cached c;
    FSOperation op;
    if (OpenFile *ofP = lockInodeNumber(op, ino))
    {
      c.status = ofP->metadata.getInodeStatus();
      c.size = ofP->metadata.getFileSize();
      c.uid = ofP->metadata.getOwnerUid();
      c.nlink = static_cast<int>(ofP->metadata.getNlink());
    }
    op.relAllLocks();
    return c;
  }
  // The file grown to size, as a restore's writes leave it.
  void grow(int ino, int64_t size)
  {
    FSOperation op;
    OpenFile *ofP = nullptr;
    FileUID id;
    id.inodeNum = ino;
    id.gen = AnyFileGen;
    ASSERT_EQ(op.createLockedFile(d.sg, id, 0, lm_xw, &ofP, nullptr, 0), E_OK);
    ASSERT_EQ(ofP->metadata.getInode(GenNum(0xFFFFFFFFu), 0, nullptr), E_OK);
    EXPECT_EQ(op.truncFile(ofP, 2, size, 0, 1, 0), E_OK);
    op.relAllLocks();
  }
};

kova_iattr attrs(int ino, uint32_t mode, uint32_t gen = 777, uint16_t nlink = 1, int64_t size = 0)
{
  kova_iattr r{};
  r.ia_recversion = IATTR_RECVERSION;
  r.ia_reclength = IATTR_RECLEN;
  r.ia_mode = mode;
  r.ia_uid = 5;
  r.ia_gid = 6;
  r.ia_inode = static_cast<uint32_t>(ino);
  r.ia_generation = gen;
  r.ia_nlink = nlink;
  memcpy(reinterpret_cast<char *>(&r) + IATTR_SIZE_OFFSET, &size, sizeof size);
  return r;
}

FileUID idOf(int ino, uint32_t gen)
{
  FileUID u;
  u.inodeNum = ino;
  u.gen = Be32(gen);
  return u;
}

TEST_F(CreateMix, ReservedAndOutOfRangeInodeNumbersAreRefused)
{
  stockInstances(16);
  d.sg->sgDesc.xAttrFileInode = 5;
  struct Case
  {
    int ino;
    Errno want;
  };
  const Case cases[] = {
    {0, E_INVAL}, {1, E_INVAL}, {2, E_INVAL}, {4, E_INVAL},
    // The root and the extended-attribute file's inode pass the number
    // checks (nothing asked of them here).
    {3, E_OK}, {5, E_OK},
    {-1, E_INVAL}, {d.sg->sgDesc.maxInodes, KovaErrno(ENOSPC)},
  };
  for (const Case &c : cases)
  {
    kova_iattr r = attrs(c.ino, S_IFREG | 0644);
    EXPECT_EQ(PVXCreateInode(d.sg, 0, INODE_USERFILE, &r, nullptr, 0), c.want) << "inode " << c.ino;
  }
  d.sg->sgDesc.xAttrFileInode = -1;
  kova_iattr r = attrs(5, S_IFREG | 0644);
  EXPECT_EQ(PVXCreateInode(d.sg, 0, INODE_USERFILE, &r, nullptr, 0), E_INVAL);
  // A block geometry that is no power of two.
  const int ino = freeInode();
  r = attrs(ino, S_IFREG | 0644);
  d.sg->sgDesc.subblocksPerFullBlock = 24;
  EXPECT_EQ(PVXCreateInode(d.sg, CI_MAKE, INODE_USERFILE, &r, nullptr, 0), E_INVAL);
  d.sg->sgDesc.subblocksPerFullBlock = 32;
  EXPECT_TRUE(mapFree(ino));
}

TEST_F(CreateMix, AFreeInodeBecomesTheRecordsFileOnDiskAndItsEntriesGoIn)
{
  stockInstances(32);
  struct Case
  {
    const char *what;
    uint32_t mode;
    const char *target;
    int64_t size;
  };
  const Case cases[] = {
    {"file", S_IFREG | 0640, nullptr, 0},
    {"symbolic link", S_IFLNK | 0777, "some/target", 11},
    {"directory", S_IFDIR | 0755, nullptr, -1},
  };
  int ino = 100;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    ino = freeInode(ino + 1);
    kova_iattr r = attrs(ino, c.mode, 1000 + static_cast<uint32_t>(ino), S_ISDIR(c.mode) ? 2 : 1);
    ASSERT_EQ(PVXCreateInode(d.sg, CI_MAKE, INODE_USERFILE, &r, c.target, 0), E_OK);
    EXPECT_FALSE(mapFree(ino));
    DiskInode di = diskInode(ino);
    EXPECT_EQ(di.status, INODE_USERFILE);
    EXPECT_EQ(di.mode & S_IFMT, c.mode & S_IFMT);
    EXPECT_EQ(di.uid, 5u);
    EXPECT_EQ(di.gid, 6u);
    if (c.size >= 0)
      EXPECT_EQ(di.size, c.size);
    else
      EXPECT_GT(di.size, 0);
    // The name for it, once.
    const std::string name = std::string("r-") + c.what;
    EXPECT_EQ(PVXCreateDirEntry(d.sg, rootId(), name.c_str(), &r), E_OK);
    EXPECT_EQ(lookup(rootId(), name.c_str()).inodeNum, ino);
    EXPECT_EQ(PVXCreateDirEntry(d.sg, rootId(), name.c_str(), &r), E_EXIST);
    if (S_ISDIR(c.mode))
    {
      // A restored directory holds no entry: only its ".." goes first.
      const FileUID dir = idOf(ino, r.ia_generation);
      kova_iattr f = attrs(freeInode(ino + 1), S_IFREG | 0644);
      EXPECT_EQ(PVXCreateDirEntry(d.sg, dir, "early", &f), E_EXIST);
      kova_iattr up = attrs(3, S_IFDIR | 0755, 1);
      EXPECT_EQ(PVXCreateDirEntry(d.sg, dir, "..", &up), E_OK);
      EXPECT_EQ(PVXCreateDirEntry(d.sg, dir, "..", &up), E_OK) << "a \"..\" naming the root again";
      EXPECT_EQ(PVXCreateDirEntry(d.sg, dir, "late", &f), E_OK);
      EXPECT_EQ(lookup(dir, "late").inodeNum, static_cast<int32_t>(f.ia_inode));
    }
  }
  // The parent that is no directory, and another fileset.
  kova_iattr r = attrs(freeInode(), S_IFREG | 0644);
  FileUID notDir = lookup(rootId(), "r-file");
  EXPECT_EQ(PVXCreateDirEntry(d.sg, notDir, "x", &r), KovaErrno(ENOTDIR));
  r.ia_fileset = 9;
  EXPECT_EQ(PVXCreateDirEntry(d.sg, rootId(), "y", &r), E_INVAL);
  // An entry for an inode past the file system's maximum, or past what
  // any entry can hold.
  r.ia_fileset = 0;
  for (uint32_t ino : {static_cast<uint32_t>(d.sg->sgDesc.maxInodes), 0xFFFFFFFFu})
  {
    r.ia_inode = ino;
    EXPECT_EQ(PVXCreateDirEntry(d.sg, rootId(), "z", &r), E_INVAL) << ino;
  }
  checkTreeOnDisk();
}

TEST_F(CreateMix, TheSameFileIsCutAndTakesTheRecordAndAnotherFileIsDestroyed)
{
  stockInstances(32);
  const int ino = freeInode();
  kova_iattr r = attrs(ino, S_IFREG | 0644);
  ASSERT_EQ(PVXCreateInode(d.sg, CI_MAKE, INODE_USERFILE, &r, nullptr, 0), E_OK);
  ASSERT_NO_FATAL_FAILURE(grow(ino, 100000));
  ASSERT_EQ(cached(ino).size, 100000);

  // In use without leave to update: 13, nothing changed.
  kova_iattr smaller = attrs(ino, S_IFREG | 0644, 777, 3, 4000);
  smaller.ia_uid = 9;
  EXPECT_EQ(PVXCreateInode(d.sg, CI_MAKE, INODE_USERFILE, &smaller, nullptr, 0), KovaErrno(EACCES));
  EXPECT_EQ(cached(ino).size, 100000);
  // Brought up to date: cut to the record's size, its owner and links.
  EXPECT_EQ(PVXCreateInode(d.sg, CI_MAKE | CI_UPDATE, INODE_USERFILE, &smaller, nullptr, 0), E_OK);
  Cached c = cached(ino);
  EXPECT_EQ(c.size, 4000);
  EXPECT_EQ(c.uid, 9u);
  EXPECT_EQ(c.nlink, 3);

  // Another generation is another file: destroyed and made anew.
  kova_iattr other = attrs(ino, S_IFREG | 0600, 778);
  EXPECT_EQ(PVXCreateInode(d.sg, CI_MAKE | CI_UPDATE, INODE_USERFILE, &other, nullptr, 0), E_OK);
  c = cached(ino);
  EXPECT_EQ(c.status, INODE_USERFILE);
  EXPECT_EQ(c.size, 0);
  EXPECT_FALSE(mapFree(ino));

  // Deleted with 0x200 and status 0: destroyed and freed; again: still free.
  EXPECT_EQ(PVXCreateInode(d.sg, CI_DIFFERENT, INODE_DELETED, &other, nullptr, 0), E_OK);
  EXPECT_TRUE(mapFree(ino));
  EXPECT_EQ(cached(ino).status, INODE_DELETED);
  EXPECT_EQ(PVXCreateInode(d.sg, CI_DIFFERENT, INODE_DELETED, &other, nullptr, 0), E_OK);
  EXPECT_TRUE(mapFree(ino));
}

TEST_F(CreateMix, ThePolicyFileStaysAndALogFileThatKeepsComingBackIsGivenUp)
{
  stockInstances(32);
  const int policy = freeInode();
  kova_iattr p = attrs(policy, S_IFREG | 0600);
  ASSERT_EQ(PVXCreateInode(d.sg, CI_MAKE, INODE_USERFILE, &p, nullptr, 0), E_OK);
  d.sg->sgDesc.policyInode = policy;
  EXPECT_EQ(PVXCreateInode(d.sg, CI_MAKE | CI_DIFFERENT, INODE_USERFILE, &p, nullptr, 0), E_EXIST);
  EXPECT_EQ(cached(policy).status, INODE_USERFILE);
  d.sg->sgDesc.policyInode = -1;

  const int log = freeInode(policy + 1);
  kova_iattr l = attrs(log, S_IFREG | 0600);
  ASSERT_EQ(PVXCreateInode(d.sg, CI_MAKE, INODE_LOGFILE, &l, nullptr, 0), E_OK);
  // The other node's manager failing the move ends the create with its
  // error, the log file left where it is.
  createMoveMetaInodeHookP = [](StripeGroup *, int32_t, int) -> Errno { return E_IO; };
  EXPECT_EQ(PVXCreateInode(d.sg, CI_MAKE | CI_DIFFERENT, INODE_USERFILE, &l, nullptr, 0), E_IO);
  EXPECT_EQ(cached(log).status, INODE_LOGFILE);
  static int moves = 0;
  moves = 0;
  createMoveMetaInodeHookP = [](StripeGroup *, int32_t, int) -> Errno {
    moves++;
    return E_OK;
  };
  EXPECT_EQ(PVXCreateInode(d.sg, CI_MAKE | CI_DIFFERENT, INODE_USERFILE, &l, nullptr, 0), KovaErrno(EAGAIN));
  EXPECT_EQ(moves, 102);
  EXPECT_EQ(cached(log).status, INODE_LOGFILE);

  // On the file system's manager the log file moves to another inode and
  // the record's file takes this one.
  createMoveMetaInodeHookP = nullptr;
  SGMgrData::of(d.sg)->mgrAddr = d.sg->myAddr;
  SGMgrData::moveMetaInodeP = PVXMoveMetaInode;
  metaInodeMoveDescWriteP = [](StripeGroup *) { return E_OK; };
  StripeGroupDesc &g = d.sg->sgDesc;
  const int savedIno = g.logDataP[0].logInodeNum;
  g.logDataP[0].logInodeNum = log;
  EXPECT_EQ(PVXCreateInode(d.sg, CI_MAKE | CI_DIFFERENT, INODE_USERFILE, &l, nullptr, 0), E_OK);
  const int movedTo = g.logDataP[0].logInodeNum;
  g.logDataP[0].logInodeNum = savedIno;
  metaInodeMoveDescWriteP = nullptr;
  EXPECT_NE(movedTo, log);
  EXPECT_EQ(cached(movedTo).status, INODE_LOGFILE);
  EXPECT_EQ(cached(log).status, INODE_USERFILE);
}

TEST_F(CreateMix, TheRequestRecordMakesTheInodeOrTheEntry)
{
  stockInstances(32);
  Made plain = create(this, rootId(), "plain");
  ASSERT_EQ(plain.err, E_OK);
  const int ino = freeInode();
  std::string longName(256, 'n');
  struct Case
  {
    const char *what;
    const char *name;
    FileUID dir;
    uint32_t version;
    Errno want;
  };
  const Case cases[] = {
    {"the inode", nullptr, rootId(), IATTR_RECVERSION, E_OK},
    {"its entry", "restored", rootId(), IATTR_RECVERSION, E_OK},
    {"a parent that is a regular file", "x", plain.id, IATTR_RECVERSION, KovaErrno(ENOTDIR)},
    {"a name of 256 bytes", longName.c_str(), rootId(), IATTR_RECVERSION, KovaErrno(ENAMETOOLONG)},
    {"a record of another version", nullptr, rootId(), 2, E_INVAL},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    auto *p = record<MBCreateMixParms>(11);
    p->sgP = d.sg;
    p->dirUID = mbId(c.dir);
    char *name = static_cast<char *>(shSeg()->unpinnedMallocPool.shAlloc(300, mdShort, muGeneral, nullptr, "name"));
    memset(name, 0, 300);
    if (c.name != nullptr)
      memcpy(name, c.name, strlen(c.name));
    p->nameP = c.name != nullptr ? name : nullptr;
    p->requestFlags = CI_MAKE;
    kova_iattr r = attrs(ino, S_IFREG | 0644);
    r.ia_recversion = c.version;
    ASSERT_EQ(encodeIattr(r, reinterpret_cast<char *>(p->iattr), sizeof p->iattr), E_OK);
    HandleMBCreateMix(&p->hdr);
    EXPECT_EQ(p->result, c.want);
    freeRecord(name);
    freeRecord(p);
  }
  EXPECT_EQ(lookup(rootId(), "restored").inodeNum, ino);
  EXPECT_EQ(diskInode(ino).status, INODE_USERFILE);
  // The daemon goes on serving.
  EXPECT_EQ(create(this, rootId(), "after").err, E_OK);
}

}  // namespace
