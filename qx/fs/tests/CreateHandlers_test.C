// The create and the namespace request handlers on a file system formatted
// on two file-backed disks with the recovery log: creates of new and
// existing names, devices, set-group-id directories, a directory that
// grows under many creates, the kill point replayed, and the requests
// posted through their records.
#include "qx/fs/MetaFileCreate.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/fs/AclImage.h"
#include "qx/fs/DeferredDeletions.h"
#include "qx/fs/FileHandlers.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/FilesetCache.h"
#include "qx/fs/FilesetFile.h"
#include "qx/fs/FilesetRecord.h"
#include "qx/fs/alloc/FsBlockAllocator.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/fs/FilesetKernelLookup.h"
#include "qx/fs/FilesetRootCheckCalls.h"
#include "qx/fs/MetaInodeMove.h"
#include "qx/fs/tests/createHandlersFixture.h"
#include "qx/fs/formatFiles.h"
#include "qx/fs/xattr/XAttr.h"
#include "qx/classes/basic/Checksum.h"
#include "qx/log/LogFile.h"

TEST_F(CreateHandlers, CreateMakesNewNamesAndOpensOrRefusesExistingOnes)
{
  stockInstances(8);
  FileUID a = mkdir(rootId(), "a");
  Made f = create(this, a, "f");
  ASSERT_EQ(f.err, E_OK);
  EXPECT_EQ(f.existed, 0u);
  EXPECT_EQ(lookup(a, "f").inodeNum, f.id.inodeNum);
  EXPECT_EQ(nlinkOf(f.id), 1);
  Attrs fa = attrsOf(this, f.id);
  EXPECT_EQ(fa.mode & 07777, 0644u);
  EXPECT_TRUE(S_ISREG(fa.mode));

  // A reserved file keeps its mode: no umask, no inherited ACL.
  FileUID r;
  ASSERT_EQ(PVXCreate(d.sg, a, "r", 0, nullptr, INODE_RESERVED, 0100666, 022, 0, &r, nullptr, nullptr, 0, 0,
                      nullptr),
            E_OK);
  EXPECT_EQ(attrsOf(this, r).mode & 07777, 0666u);

  const int takenBefore = takenInodes(this, f.id.inodeNum - 64, 1024);
  // The existing name opened: its id back, the inode taken for it given back.
  Made again = create(this, a, "f");
  ASSERT_EQ(again.err, E_OK);
  EXPECT_EQ(again.existed, 1u);
  EXPECT_EQ(again.id.inodeNum, f.id.inodeNum);
  EXPECT_EQ(takenInodes(this, f.id.inodeNum - 64, 1024), takenBefore);
  Made excl = create(this, a, "f", CREATE_EXCL);
  EXPECT_EQ(excl.err, E_EXIST);
  EXPECT_EQ(takenInodes(this, f.id.inodeNum - 64, 1024), takenBefore);
  // The existing file is opened only as its mode lets the caller: the
  // create checked no one's permission on it (root's 0644 file here).
  const ext_cred_t user = cred(1000, 1000), root = cred(0, 0);
  struct AsCaller
  {
    int flags;
    const ext_cred_t *credP;
    Errno want;
  } asCaller[] = {
    {KOPEN_READ, &user, E_OK},
    {KOPEN_WRITE, &user, KovaErrno(EACCES)},
    {KOPEN_READ | KOPEN_TRUNC, &user, KovaErrno(EACCES)},
    {KOPEN_READ | KOPEN_WRITE | KOPEN_TRUNC, &root, E_OK},
  };
  for (const AsCaller &c : asCaller)
  {
    Made m = create(this, a, "f", c.flags, kReg, 0, c.credP);
    EXPECT_EQ(m.err, c.want) << std::hex << c.flags << " uid " << std::dec << c.credP->uid;
    EXPECT_EQ(m.existed, c.want == E_OK ? 1u : 0u) << std::hex << c.flags;
  }
  EXPECT_EQ(takenInodes(this, f.id.inodeNum - 64, 1024), takenBefore);

  // Bad input: refused with nothing taken.
  const std::string longName(256, 'n');
  FileUID none;
  none.inodeNum = -1;
  struct Bad
  {
    const char *what;
    FileUID dir;
    std::string name;
    uint32_t mode;
    Errno want;
  };
  const Bad bad[] = {
    {"parent a regular file", f.id, "x", kReg, KovaErrno(ENOTDIR)},
    {"name of 256 bytes", a, longName, kReg, KovaErrno(ENAMETOOLONG)},
    {"empty name", a, "", kReg, E_INVAL},
    {"dot", a, ".", kReg, E_INVAL},
    {"dot dot", a, "..", kReg, E_INVAL},
    {"no directory inode", none, "x", kReg, E_INVAL},
    {"a directory's type", a, "x", 040755, E_INVAL},
  };
  for (const Bad &b : bad)
  {
    EXPECT_EQ(create(this, b.dir, b.name.c_str(), 0, b.mode).err, b.want) << b.what;
    EXPECT_EQ(takenInodes(this, f.id.inodeNum - 64, 1024), takenBefore) << b.what;
  }
  EXPECT_EQ(lookup(a, "x", E_NOENT).inodeNum, -1);
}

// A file system open without a log (as a restricted mount opens it)
// refuses a create as read-only, with nothing made, rather than stopping
// the daemon; with the log back the same create works.
TEST_F(CreateHandlers, ACreateWithoutALogIsRefusedAsReadOnly)
{
  stockInstances(2);
  FileUID a = mkdir(rootId(), "a");
  LogFile *lfP = d.sg->logFileP.get();
  ASSERT_NE(lfP, nullptr);
  d.sg->logFileP = nullptr;
  const int takenBefore = takenInodes(this, a.inodeNum - 64, 1024);
  Made f = create(this, a, "f");
  EXPECT_EQ(takenInodes(this, a.inodeNum - 64, 1024), takenBefore);
  d.sg->logFileP = lfP;
  EXPECT_EQ(f.err, 30);
  EXPECT_EQ(lookup(a, "f", E_NOENT).inodeNum, -1);
  EXPECT_EQ(create(this, a, "f").err, E_OK);
}

TEST_F(CreateHandlers, CreateGivesDevicesTheirNumberAndSetGroupIdDirectoriesTheirGroup)
{
  stockInstances(8);
  const ext_cred_t owner = cred(0, 100), other = cred(0, 200);
  FileUID g;
  ASSERT_EQ(PVXMkdir(d.sg, rootId(), "g", 1, 042775, 0, nullptr, &g, nullptr, &owner, 0), E_OK);
  struct Case
  {
    const char *name;
    FileUID dir;
    uint32_t mode;
    uint64_t rdev;
    uint32_t gid, dev;
    int64_t size;
  };
  const Case cases[] = {
    {"plain", rootId(), kReg, 0, 200, 0, 0},
    {"in set-group-id dir", g, kReg, 0, 100, 0, 0},
    {"char device", rootId(), 020600, 0x0805, 200, (8u << 16) | 5u, 4},
    {"block device", rootId(), 060600, 0x0103, 200, (1u << 16) | 3u, 4},
  };
  for (const Case &c : cases)
  {
    Made m = create(this, c.dir, c.name, 0, c.mode, c.rdev, &other);
    ASSERT_EQ(m.err, E_OK) << c.name;
    Attrs at = attrsOf(this, m.id);
    EXPECT_EQ(at.mode & S_IFMT, c.mode & S_IFMT) << c.name;
    EXPECT_EQ(at.gid, c.gid) << c.name;
    EXPECT_EQ(at.size, c.size) << c.name;
    if (c.size == 4)
    {
      EXPECT_EQ(at.dev, c.dev) << c.name;
    }
  }
}

TEST_F(CreateHandlers, ManyCreatesInOneDirectoryGrowItAndEveryNameIsThere)
{
  stockInstances(8);
  FileUID a = mkdir(rootId(), "a");
  // More names than the directory's first block holds: the creates grow
  // the directory on the way.
  const int n = 600;
  std::vector<FileUID> made;
  for (int i = 0; i < n; i++)
  {
    const std::string name = "file-with-a-long-name-" + std::to_string(i);
    Made m = create(this, a, name.c_str());
    ASSERT_EQ(m.err, E_OK) << name;
    made.push_back(m.id);
  }
  EXPECT_GT(attrsOf(this, a).size, kBlock);
  for (int i = 0; i < n; i++)
  {
    const std::string name = "file-with-a-long-name-" + std::to_string(i);
    EXPECT_EQ(lookup(a, name.c_str()).inodeNum, made[static_cast<size_t>(i)].inodeNum) << name;
  }
}

TEST_F(CreateHandlers, AnNfsCreateReturnsWithItsRecordsOnDisk)
{
  stockInstances(8);
  Made m = create(this, rootId(), "n", 0, kReg, 0, nullptr, CREATE_NFS);
  ASSERT_EQ(m.err, E_OK);
  EXPECT_GE(lf->getForceLsn(), lf->getLastLsn());
}

// ---- The kill point

// A directory of n names, "file-0" on, made before the killed create
// of "last" in it: with enough names it grows past its first block.
NamespaceOps::Scenario growScenario(const char *name, int n)
{
  return {name,
          [n](NamespaceOps *t) {
            NamespaceOps::stockInstances(8);
            FileUID a = t->mkdir(rootId(), "a");
            for (int i = 0; i < n; i++)
              (void)create(t, a, ("file-" + std::to_string(i)).c_str());
          },
          [](NamespaceOps *t) { (void)create(t, t->lookup(rootId(), "a"), "last"); }};
}

// Record type 29 registered once in this process, as the daemon's start
// does.
void registerXAttrLog()
{
  static bool done = false;
  if (!done)
  {
    ASSERT_EQ(InitXAttr(), E_OK);
    done = true;
  }
}

// One attribute of application 3 set (or, with a null value, removed)
// on the file through setAttrs, under the file's lock.
Errno setOne(NamespaceOps *t, const FileUID &id, const char *name, const std::string &value, bool remove = false)
{
  FSOperation op;
  OpenFile *ofP = nullptr;
  Errno err = op.createLockedFile(t->d.sg, id, 0, lm_xw, &ofP, nullptr, 0);
  if (err == E_OK)
    err = ofP->metadata.getInode(GenNum(0xFFFFFFFFu), 0, nullptr);
  std::string v = value;
  XAttrArg a{name, static_cast<int>(strlen(name)), v.data(), remove ? -1 : static_cast<int>(v.size())};
  if (err == E_OK)
    err = ofP->metadata.setAttrs(3, 0, 1, &a);
  op.relAllLocks();
  return err;
}

// The value of an attribute of application 3 ("<none>" when missing).
std::string getOne(OpenFile *ofP, const char *name)
{
  char buf[1100];
  XAttrArg a{name, static_cast<int>(strlen(name)), buf, static_cast<int>(sizeof buf)};
  Errno err = ofP->metadata.getAttrs(3, 1, &a);
  if (err != E_OK)
    return "<error " + std::to_string(err) + ">";
  if (a.valueLen < 0)
    return "<none>";
  return std::string(buf, static_cast<size_t>(a.valueLen));
}

const std::vector<NamespaceOps::Scenario> &NamespaceOps::scenarios()
{
  static const std::vector<Scenario> all = {
    {"create", [](NamespaceOps *t) { (void)t->mkdir(rootId(), "a"); },
     [](NamespaceOps *t) { (void)create(t, t->lookup(rootId(), "a"), "f"); }},
    {"mknod", [](NamespaceOps *t) { (void)t->mkdir(rootId(), "a"); },
     [](NamespaceOps *t) { (void)create(t, t->lookup(rootId(), "a"), "dev", 0, 020600, 0x0805); }},
    growScenario("grow-200", 200),
    growScenario("grow-700", 700),
    // A value set through the kernel's request with its force-log flag,
    // then the daemon killed before the block is written: only the log
    // holds the change.
    {"xattr",
     [](NamespaceOps *t) {
       stockInstances(8);
       registerXAttrLog();
       // A mounted file system's home cluster, as the handlers' fixture
       // gives it.
       auto *ccP = new ClusterConfiguration(0, 100);
       ccP->ccUseCount = 1;
       t->d.sg->homeClusterP = ccP;
       Made f = create(t, rootId(), "f");
       ASSERT_EQ(f.err, E_OK);
       ASSERT_EQ(setOne(t, f.id, "kept", std::string(40, 'k')), E_OK);
     },
     [](NamespaceOps *t) {
       FSOperation op;
       OpenFile *ofP = nullptr;
       ASSERT_EQ(op.createLockedFile(t->d.sg, t->lookup(rootId(), "f"), 0, lm_xw, &ofP, nullptr, 0), E_OK);
       ASSERT_EQ(ofP->metadata.getInode(GenNum(0xFFFFFFFFu), 0, nullptr), E_OK);
       char value[300];
       memset(value, 'l', sizeof value);
       const uint8_t ids[1] = {3};
       const XAttrArg args[1] = {{"late", 4, value, static_cast<int>(sizeof value)}};
       ASSERT_EQ(PVXSetXAttr(t->d.sg, ofP, 0, 1, ids, args, 0, 1), E_OK);
       _exit(114);
     }},
    {"metafile", [](NamespaceOps *t) { stockInstances(4); },
     [](NamespaceOps *t) {
       FileUID id;
       OpenInstance *oiP = nullptr;
       (void)PVXCreateMetaFile(t->d.sg, -1, 32, &id, &oiP);
     }},
  };
  return all;
}

TEST_F(NamespaceOps, KilledChild)
{
  if (child == nullptr)
    GTEST_SKIP() << "run as a child only";
  std::vector<std::string> f = split(child);
  for (const Scenario &sc : scenarios())
    if (f[1] == sc.name)
    {
      sc.before(this);
      TriggerPoint::arm(f[0].c_str(), 1);
      sc.op(this);
      ADD_FAILURE() << "the operation went past " << f[0];
      return;
    }
  ADD_FAILURE() << "no scenario " << f[1];
}

// Killed after its records are forced: the replay brings back both the
// name and its inode (a file, or a device of size 4 with its number).
TEST_F(CreateHandlers, AKilledCreateIsReplayedWithItsNameAndItsInode)
{
  if (child != nullptr)
    GTEST_SKIP();
  struct Case
  {
    const char *scenario, *path;
    uint32_t type;
    int64_t size;
  };
  const Case cases[] = {
    {"create", "/a/f", S_IFREG, 0},
    {"mknod", "/a/dev", S_IFCHR, 4},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.scenario);
    ASSERT_NO_FATAL_FAILURE(killAndReplay("PVXCreateForceAndKill", c.scenario));
    std::map<std::string, int> tree = checkTreeOnDisk();
    ASSERT_EQ(tree.count(c.path), 1u);
    DiskInode di = diskInode(tree[c.path]);
    EXPECT_EQ(di.status, INODE_USERFILE);
    EXPECT_EQ(di.mode & S_IFMT, c.type);
    EXPECT_EQ(di.nlink, 1);
    EXPECT_EQ(di.size, c.size);
  }
}

// A directory grown past its first block before the kill: the replay
// brings back its size and blocks, and every name is found, by lookup and
// in the blocks on disk.  One case to a test: this process's caches must
// not have seen the directory before the replay.
void expectGrowthReplayed(CreateHandlers *t, const char *scenario, int names, int minBlocks, int maxBlocks)
{
  ASSERT_NO_FATAL_FAILURE(t->killAndReplay("PVXCreateForceAndKill", scenario));
  std::map<std::string, int> tree = t->checkTreeOnDisk();
  ASSERT_EQ(tree.count("/a"), 1u);
  NamespaceOps::DiskInode di = t->diskInode(tree["/a"]);
  ASSERT_GT(di.blockBytes, 0);
  EXPECT_EQ(di.size % di.blockBytes, 0);
  const int64_t blocks = di.size / di.blockBytes;
  EXPECT_GE(blocks, minBlocks);
  EXPECT_LE(blocks, maxBlocks);
  ASSERT_EQ(static_cast<int64_t>(di.blocks.size()), blocks);
  EXPECT_FALSE(di.blocks.back().isNULL());
  FileUID a;
  ASSERT_EQ(lookupFile(rootId(), "a", t->d.sg, &a), E_OK);
  std::vector<std::string> all = {"last"};
  for (int i = 0; i < names; i++)
    all.push_back("file-" + std::to_string(i));
  int found = 0, listed = 0;
  for (const std::string &n : all)
  {
    FileUID u;
    found += lookupFile(a, n.c_str(), t->d.sg, &u) == E_OK;
    listed += static_cast<int>(tree.count("/a/" + n));
  }
  EXPECT_EQ(found, names + 1);
  EXPECT_EQ(listed, names + 1);
}

// One split beyond the end.
TEST_F(CreateHandlers, AKilledCreateIsReplayedWithTheGrowthOfItsDirectory)
{
  if (child != nullptr)
    GTEST_SKIP();
  expectGrowthReplayed(this, "grow-200", 200, 2, 2);
}

// Further splits, some into the holes between the blocks.
TEST_F(CreateHandlers, AKilledCreateIsReplayedWithTheSplitsOfItsDirectory)
{
  if (child != nullptr)
    GTEST_SKIP();
  expectGrowthReplayed(this, "grow-700", 700, 5, 8);
}

// ---- Through the request records

TEST_F(CreateHandlers, CreateRequestsAnswerThroughTheirRecords)
{
  stockInstances(16);
  FileUID a = mkdir(rootId(), "a");
  Made plain = create(this, a, "plain");
  ASSERT_EQ(plain.err, E_OK);
  const uint32_t kThread = 4242;
  struct Case
  {
    const char *what;
    FileUID dir;
    std::string name;
    uint32_t createFlags;
    Errno want;
  };
  const Case cases[] = {
    {"file and instance", a, "both", CREATE_WANT_FILE | CREATE_WANT_INSTANCE, E_OK},
    {"instance only", a, "inst", CREATE_WANT_INSTANCE, E_OK},
    {"nothing", a, "bare", 0, E_OK},
    {"parent a regular file", plain.id, "x", CREATE_WANT_FILE, KovaErrno(ENOTDIR)},
    {"name of 256 bytes", a, std::string(256, 'n'), CREATE_WANT_FILE, KovaErrno(ENAMETOOLONG)},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    auto *p = record<MBCreateFileParms>(3);
    p->sgP = d.sg;
    p->dirUID = mbId(c.dir);
    memcpy(p->name, c.name.data(), std::min(c.name.size(), sizeof p->name));
    p->createFlags = c.createFlags;
    p->mode = kReg;
    p->umask = 022;
    p->credArea = cred(0, 0);
    p->credP = &p->credArea;
    p->kThreadId = kThread;
    HandleMBCreateFile(&p->hdr);
    EXPECT_EQ(p->result, c.want);
    OpenFile *ofP = p->ofP.get();
    OpenInstance *oiP = p->oiP.get();
    EXPECT_EQ(ofP != nullptr, c.want == E_OK && (c.createFlags & CREATE_WANT_FILE) != 0);
    EXPECT_EQ(oiP != nullptr, c.want == E_OK && (c.createFlags & CREATE_WANT_INSTANCE) != 0);
    if (c.want == E_OK)
    {
      EXPECT_EQ(lookup(a, c.name.c_str()).inodeNum, static_cast<int32_t>(p->fileUID.inodeNum));
      EXPECT_NE(p->fileUID.genNum, 0xFFFFFFFFu);
    }
    if (ofP != nullptr)
    {
      // The module's thread holds the file's inode lock in ro, nobody xw.
      EXPECT_EQ(ofP->inodeLk.lock_state, lsIncrement(lm_ro));
      EXPECT_EQ(ofP->getInodeNum(), p->fileUID.inodeNum);
      ofP->inodeLk.unlock_pelix(ofP, lm_ro);
    }
    if (oiP != nullptr)
    {
      EXPECT_EQ(oiP->ofP->getInodeNum(), p->fileUID.inodeNum);
    }
    freeRecord(p);
  }

  // The daemon not serving: 52 and nothing made.
  shSeg()->daemonActive = 0;
  auto *p = record<MBCreateFileParms>(3);
  p->sgP = d.sg;
  p->dirUID = mbId(a);
  strcpy(p->name, "late");
  p->credArea = cred(0, 0);
  p->credP = &p->credArea;
  HandleMBCreateFile(&p->hdr);
  EXPECT_EQ(p->result, E_XVFS_STALE);
  freeRecord(p);
  EXPECT_EQ(lookup(a, "late", E_NOENT).inodeNum, -1);
}

TEST_F(CreateHandlers, NamespaceRequestsReachTheirOperations)
{
  stockInstances(16);
  FileUID a = mkdir(rootId(), "a");
  Made f = create(this, a, "f");
  ASSERT_EQ(f.err, E_OK);
  auto fill = [&](auto *p, const FileUID &dir) {
    p->sgP = d.sg;
    p->dirUID = mbId(dir);
    p->credArea = cred(0, 5);
    p->credP = &p->credArea;
    // As the worker presets it before each request.
    setQuotaFlags(7);
  };

  auto *mk = record<MBMkdirParms>(30);
  fill(mk, a);
  strcpy(mk->name, "d");
  mk->mode = 040755;
  mk->flags = CREATE_WANT_FILE;
  mk->kThreadId = 7;
  HandleMBMkdir(&mk->hdr);
  EXPECT_EQ(mk->result, E_OK);
  EXPECT_EQ(currentQuotaFlags(), 1u) << "from the caller's ids: uid 0 only";
  ASSERT_NE(mk->ofP.get(), nullptr);
  EXPECT_EQ(mk->ofP->inodeLk.lock_state, lsIncrement(lm_ro));
  mk->ofP->inodeLk.unlock_pelix(mk->ofP.get(), lm_ro);
  EXPECT_EQ(lookup(a, "d").inodeNum, static_cast<int32_t>(mk->fileUID.inodeNum));
  freeRecord(mk);

  auto *ln = record<MBLinkFileParms>(29);
  fill(ln, a);
  strcpy(ln->name, "g");
  ln->fileUID = mbId(f.id);
  HandleMBLinkFile(&ln->hdr);
  EXPECT_EQ(ln->result, E_OK);
  EXPECT_EQ(currentQuotaFlags(), 1u);
  EXPECT_EQ(ln->ofP.get(), nullptr);
  EXPECT_EQ(nlinkOf(f.id), 2);
  freeRecord(ln);

  auto *sl = record<MBSymlinkParms>(34);
  fill(sl, a);
  strcpy(sl->name, "s");
  strcpy(sl->name + 2, "target");
  sl->targetP = sl->name + 2;
  HandleMBSymlink(&sl->hdr);
  EXPECT_EQ(sl->result, E_OK);
  EXPECT_EQ(currentQuotaFlags(), 1u);
  EXPECT_EQ(lookup(a, "s").inodeNum, static_cast<int32_t>(sl->fileUID.inodeNum));
  freeRecord(sl);

  auto *rn = record<MBRenameParms>(32);
  rn->sgP = d.sg;
  rn->srcDirUID = mbId(a);
  rn->tgtDirUID = mbId(a);
  strcpy(rn->srcName, "g");
  strcpy(rn->tgtName, "h");
  rn->srcUID = mbId(f.id);
  rn->tgtUID.inodeNum = 0xFFFFFFFFu;
  rn->credArea = cred(0, 5);
  rn->credP = &rn->credArea;
  setQuotaFlags(7);
  HandleMBRename(&rn->hdr);
  EXPECT_EQ(rn->result, E_OK);
  EXPECT_EQ(currentQuotaFlags(), 1u);
  EXPECT_EQ(lookup(a, "h").inodeNum, f.id.inodeNum);
  freeRecord(rn);

  auto *rm = record<MBRemoveFileParms>(33);
  fill(rm, a);
  strcpy(rm->name, "h");
  rm->fileUID = mbId(f.id);
  HandleMBRemoveFile(&rm->hdr);
  EXPECT_EQ(rm->result, E_OK);
  EXPECT_EQ(currentQuotaFlags(), 7u) << "a remove leaves the worker's flags";
  EXPECT_EQ(lookup(a, "h", E_NOENT).inodeNum, -1);
  EXPECT_EQ(nlinkOf(f.id), 1);
  freeRecord(rm);

  auto *rd = record<MBRmdirParms>(31);
  fill(rd, a);
  strcpy(rd->name, "d");
  rd->fileUID.inodeNum = static_cast<uint32_t>(lookup(a, "d").inodeNum);
  HandleMBRmdir(&rd->hdr);
  EXPECT_EQ(rd->result, E_OK);
  EXPECT_EQ(currentQuotaFlags(), 7u) << "an rmdir leaves the worker's flags";
  EXPECT_EQ(lookup(a, "d", E_NOENT).inodeNum, -1);
  freeRecord(rd);

  // A name that does not end inside its field: 86, the daemon goes on.
  auto *bad = record<MBRemoveFileParms>(33);
  fill(bad, a);
  memset(bad->name, 'x', sizeof bad->name);
  HandleMBRemoveFile(&bad->hdr);
  EXPECT_EQ(bad->result, KovaErrno(ENAMETOOLONG));
  freeRecord(bad);
  EXPECT_EQ(lookup(a, "f").inodeNum, f.id.inodeNum);
}

// The inode map handing out an inode in use (its state lost): 214, the
// inode kept as it is, the name not made.
TEST_F(CreateHandlers, AnInodeInUseFromTheMapIsRefusedAndKept)
{
  stockInstances(8);
  Made f = create(this, rootId(), "f");
  ASSERT_EQ(f.err, E_OK);
  int wasFree = 0;
  ASSERT_EQ(d.sg->fsP->inodeMapP->deallocInode(f.id.inodeNum, 0, &wasFree), E_OK);
  Errno err = E_OK;
  int tries = 0;
  std::string name;
  for (; tries < 64 && err == E_OK; tries++)
  {
    name = "g" + std::to_string(tries);
    err = create(this, rootId(), name.c_str()).err;
  }
  ASSERT_EQ(err, E_VALIDATE) << "after " << tries << " creates";
  EXPECT_EQ(lookup(rootId(), name.c_str(), E_NOENT).inodeNum, -1);
  EXPECT_EQ(nlinkOf(f.id), 1);
  EXPECT_TRUE(S_ISREG(attrsOf(this, f.id).mode));
}

// ---- Reserved metadata files

namespace {

// The reserved inodes whose records on disk hold a file of the status.
int reservedOnDisk(NamespaceOps *t, int status)
{
  const StripeGroupDesc &g = t->d.sg->sgDesc;
  int n = 0;
  for (int i = g.addReservedInodeNum; g.addReservedInodeNum >= 0 && i < g.addReservedInodeNum + g.nAddReservedInodes;
       i++)
    n += t->diskInode(i).status == status;
  return n;
}

}  // namespace

TEST_F(CreateHandlers, AMetaFileIsWrittenWithoutAnEntryAndItsInstanceHandedBack)
{
  stockInstances(16);
  struct Case
  {
    const char *what;
    int disk;
    int status;
  };
  const Case cases[] = {
    {"a log file on disk 0", 0, INODE_LOGFILE},
    {"a reserved file", -1, INODE_RESERVED},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    FileUID id;
    OpenInstance *oiP = nullptr;
    ASSERT_EQ(PVXCreateMetaFile(d.sg, c.disk, 32, &id, &oiP), E_OK);
    ASSERT_NE(oiP, nullptr);
    EXPECT_EQ(oiP->ofP->getInodeNum(), static_cast<uint32_t>(id.inodeNum));
    EXPECT_NE(id.gen.get(), 0xFFFFFFFFu);
    DiskInode di = diskInode(id.inodeNum);
    EXPECT_EQ(di.status, c.status);
    EXPECT_EQ(di.mode, 0100000u);
    EXPECT_EQ(di.nlink, 1);
    EXPECT_EQ(takenInodes(this, id.inodeNum, 1), 1);
    EXPECT_EQ(oiP->deleteOpenInstance(), E_OK);
  }
  // A block of 24 subblocks: no inode is taken.
  const int reservedBefore = reservedOnDisk(this, INODE_RESERVED);
  FileUID id;
  OpenInstance *oiP = nullptr;
  EXPECT_EQ(PVXCreateMetaFile(d.sg, -1, 24, &id, &oiP), E_INVAL);
  EXPECT_EQ(oiP, nullptr);
  EXPECT_EQ(reservedOnDisk(this, INODE_RESERVED), reservedBefore);
}

TEST_F(CreateHandlers, AMetaFileThatFailsAfterItsInodeWriteGoesWithItsInstance)
{
  stockInstances(16);
  metaFileAfterInodeWriteP = [] { return E_NOMEM; };
  FileUID id;
  id.inodeNum = -1;
  OpenInstance *oiP = nullptr;
  const StripeGroupDesc &g = d.sg->sgDesc;
  const int before = takenInodes(this, g.addReservedInodeNum, g.nAddReservedInodes);
  std::vector<int> wasReserved;
  for (int i = g.addReservedInodeNum; i < g.addReservedInodeNum + g.nAddReservedInodes; i++)
    wasReserved.push_back(diskInode(i).status == INODE_RESERVED);
  EXPECT_EQ(PVXCreateMetaFile(d.sg, -1, 32, &id, &oiP), E_NOMEM);
  metaFileAfterInodeWriteP = nullptr;
  EXPECT_EQ(oiP, nullptr);
  EXPECT_EQ(id.inodeNum, -1);
  // The inode was written; its instance closed, the file is destroyed and
  // its inode free again.
  int written = -1;
  for (int i = 0; i < g.nAddReservedInodes; i++)
    if (!wasReserved[static_cast<size_t>(i)] && diskInode(g.addReservedInodeNum + i).status == INODE_RESERVED)
      written = g.addReservedInodeNum + i;
  ASSERT_NE(written, -1);
  FSOperation op;
  OpenFile *ofP = lockInodeNumber(op, written);
  ASSERT_NE(ofP, nullptr);
  EXPECT_EQ(ofP->metadata.getInodeStatus(), INODE_DELETED);
  op.relAllLocks();
  EXPECT_EQ(takenInodes(this, g.addReservedInodeNum, g.nAddReservedInodes), before);
  ASSERT_EQ(PVXCreateMetaFile(d.sg, -1, 32, &id, &oiP), E_OK);
  EXPECT_EQ(oiP->deleteOpenInstance(), E_OK);
}

// A log file made on the mounted file system: every block on its disk,
// block 0 the inode's copy and two identical descriptors of an available,
// unowned log; the inode "being created" until the caller finishes it.
// Destroyed, every block is free again.  A create that fails leaves no
// file and an id of all ones.
TEST_F(CreateHandlers, ALogFileMadeAtRunTimeLiesOnItsDiskAndReadsAsANewLog)
{
  stockInstances(16);
  const StripeGroupDesc &g = d.sg->sgDesc;
  const int ss = 512;
  int nBlocks = 0;
  int64_t dataBytes = 0;
  const int64_t asked = 3LL * g.fullBlockSize;
  ASSERT_EQ(LogFile::layoutLogFile(d.sg, asked, &nBlocks, &dataBytes), E_OK);
  const int64_t freeBefore = blocks->freeSubblocks();
  int64_t bytes = asked;
  FileUID id;
  DiskAddr96 da;
  int nSectors = 0;
  ASSERT_EQ(LogFile::create(d.sg, 1, &bytes, &id, &da, &nSectors), E_OK);
  EXPECT_EQ(bytes, dataBytes);
  EXPECT_EQ(nSectors, nBlocks * (g.fullBlockSize / ss) - g.inodeSize / ss - 4);
  EXPECT_EQ(da.getDiskNum(), 2u);
  EXPECT_EQ(blocks->freeSubblocks(), freeBefore - static_cast<int64_t>(nBlocks) * g.subblocksPerFullBlock);
  DiskInode di = diskInode(id.inodeNum);
  EXPECT_EQ(di.status, INODE_LOGFILE);
  EXPECT_EQ(di.nlink, 1);
  EXPECT_EQ(di.size, static_cast<int64_t>(nBlocks) * g.fullBlockSize);
  FatBit state = InodeFreeBit;
  ASSERT_EQ(d.sg->fsP->inodeMapP->queryInode(id.inodeNum, &state), E_OK);
  EXPECT_EQ(state, BeingCreatedBit);

  const std::string img = inodeImage(id.inodeNum);
  DiskAddrContainer c;
  c.init(const_cast<char *>(&img[static_cast<size_t>(Inode::getHeaderLen(&g))]), g.diskAddrSize,
         g.getDiskAddrsPerInode());
  for (int b = 0; b < nBlocks; b++)
    EXPECT_EQ(c[b].getDiskNum(), 2u) << "block " << b;
  EXPECT_EQ(c[0].getSector(), da.getSector());
  const std::string block0 = d.readSectors(1, static_cast<int64_t>(da.getSector()), g.fullBlockSize / ss);
  EXPECT_EQ(block0.substr(0, static_cast<size_t>(g.inodeSize)), img.substr(0, static_cast<size_t>(g.inodeSize)));
  const std::string desc0 = block0.substr(static_cast<size_t>(g.inodeSize), ss);
  EXPECT_EQ(block0.substr(static_cast<size_t>(g.inodeSize + ss), ss), desc0);
  const auto *descP = reinterpret_cast<const LogFileDescriptor *>(desc0.data());
  EXPECT_EQ(descP->magic.get(), LOG_DESC_MAGIC);
  EXPECT_EQ(descP->status.get(), static_cast<uint32_t>(logAvailable));
  EXPECT_EQ(descP->lastLogUser.get(), 0xFFFFFFFFu);
  EXPECT_EQ(descP->tailSectorOffset.get(), 0xFFFFFFFFu);
  EXPECT_EQ(descP->checksum.get(), CalcChecksum(desc0.data(), ss, LOG_DESC_CHECKSUM_OFFSET));
  EXPECT_EQ(block0.find_first_not_of('\0', static_cast<size_t>(g.inodeSize + 2 * ss)), std::string::npos);

  ASSERT_EQ(d.sg->fsP->inodeMapP->finishAllocation(id.inodeNum, 0), E_OK);
  ASSERT_EQ(LogFile::destroy(d.sg, id), E_OK);
  EXPECT_EQ(blocks->freeSubblocks(), freeBefore);
  ASSERT_EQ(d.sg->fsP->inodeMapP->queryInode(id.inodeNum, &state), E_OK);
  EXPECT_EQ(state, InodeFreeBit);

  // Refused or failed: nothing made, the id all ones.
  const int64_t free2 = blocks->freeSubblocks();
  const int near = id.inodeNum - 64;
  const int taken = takenInodes(this, near, 1024);
  for (int disk : {-1, g.nDiskDataItems})
  {
    bytes = asked;
    EXPECT_EQ(LogFile::create(d.sg, disk, &bytes, &id, &da, &nSectors), E_INVAL) << disk;
    EXPECT_EQ(id.inodeNum, -1);
  }
  metaFileAfterInodeWriteP = [] { return E_NOMEM; };
  bytes = asked;
  EXPECT_EQ(LogFile::create(d.sg, 0, &bytes, &id, &da, &nSectors), E_NOMEM);
  metaFileAfterInodeWriteP = nullptr;
  EXPECT_EQ(id.inodeNum, -1);
  EXPECT_EQ(id.gen.get(), 0xFFFFFFFFu);
  EXPECT_EQ(blocks->freeSubblocks(), free2);
  EXPECT_EQ(takenInodes(this, near, 1024), taken);
}

// Killed after its inode write: the inode is on disk as a reserved file
// after the restart.
TEST_F(CreateHandlers, AMetaFileKilledAfterItsInodeWriteIsThereAfterTheRestart)
{
  if (child != nullptr)
    GTEST_SKIP();
  const int before = reservedOnDisk(this, INODE_RESERVED);
  ASSERT_NO_FATAL_FAILURE(killAndReplay("PVXCreateMetaFileAfterInodeWr", "metafile"));
  EXPECT_EQ(reservedOnDisk(this, INODE_RESERVED), before + 1);
}

namespace {

// The old inode of a moved log file is retired: without a link, or
// destroyed already.
void expectRetired(NamespaceOps *t, int ino)
{
  FSOperation op;
  OpenFile *ofP = t->lockInodeNumber(op, ino);
  ASSERT_NE(ofP, nullptr);
  EXPECT_EQ(ofP->metadata.getNlink(), 0u);
  op.relAllLocks();
}

}  // namespace

// A log file moved to a new inode: the new inode has its addresses and
// size on disk, the log table names it, and retiring the old inode frees
// none of the blocks.
TEST_F(CreateHandlers, AMovedLogFileKeepsItsBlocksUnderItsNewInode)
{
  stockInstances(16);
  static int descWrites = 0;
  descWrites = 0;
  metaInodeMoveDescWriteP = [](StripeGroup *) {
    descWrites++;
    return E_OK;
  };
  const StripeGroupDesc &g = d.sg->sgDesc;
  // This node is the file system's manager.
  SGMgrData *mgrP = SGMgrData::of(d.sg);
  ASSERT_NE(mgrP, nullptr);
  mgrP->mgrAddr = d.sg->myAddr;
  // An inode no log file has: nothing changes.
  EXPECT_EQ(PVXMoveMetaInode(d.sg, 3, INODE_USERFILE), E_NOENT);
  EXPECT_EQ(descWrites, 0);

  const int oldIno = g.logDataP[0].logInodeNum;
  const DiskInode before = diskInode(oldIno);
  ASSERT_EQ(before.status, INODE_LOGFILE);
  const size_t hdr = static_cast<size_t>(Inode::getHeaderLen(&g));
  const size_t addrBytes = static_cast<size_t>(g.getDiskAddrsPerInode() * g.diskAddrSize);
  const std::string addrs = inodeImage(oldIno).substr(hdr, addrBytes);
  const int64_t freeBefore = blocks->freeSubblocks();
  ASSERT_EQ(PVXMoveMetaInode(d.sg, oldIno, INODE_USERFILE), E_OK);
  metaInodeMoveDescWriteP = nullptr;
  EXPECT_EQ(descWrites, 1);
  const int newIno = g.logDataP[0].logInodeNum;
  ASSERT_NE(newIno, oldIno);
  const DiskInode after = diskInode(newIno);
  EXPECT_EQ(after.status, INODE_LOGFILE);
  EXPECT_EQ(after.size, before.size);
  EXPECT_EQ(inodeImage(newIno).substr(hdr, addrBytes), addrs);
  EXPECT_EQ(takenInodes(this, newIno, 1), 1);
  // The old inode went with its instance, its blocks did not.
  PVXDoDeferredDeletions(d.sg);
  EXPECT_EQ(blocks->freeSubblocks(), freeBefore);
  EXPECT_EQ(inodeImage(newIno).substr(hdr, addrBytes), addrs);
  expectRetired(this, oldIno);
}

// A log file whose block comes from the allocator the test watches: once
// moved and its old inode retired, the block is still allocated and the
// new inode names it.
TEST_F(CreateHandlers, RetiringAMovedLogFilesOldInodeFreesNoneOfItsBlocks)
{
  stockInstances(16);
  SGMgrData::of(d.sg)->mgrAddr = d.sg->myAddr;
  metaInodeMoveDescWriteP = [](StripeGroup *) { return E_OK; };
  FileUID id;
  OpenInstance *oiP = nullptr;
  ASSERT_EQ(PVXCreateMetaFile(d.sg, 0, 32, &id, &oiP), E_OK);
  RepDiskAddr block;
  {
    FSOperation op;
    ASSERT_EQ(op.CheckSGUse(d.sg), E_OK);
    ASSERT_EQ(op.getFileLock(oiP->ofP.get(), lm_xw, 2, 0), E_OK);
    ASSERT_EQ(nsWriteFirstBlock(op, oiP->ofP.get(), "log record bytes", 16, &block), E_OK);
    op.relAllLocks();
  }
  ASSERT_FALSE(block.isNULL());
  const int subblocks = d.sg->sgDesc.subblocksPerFullBlock;
  const bool fragment = !blocks->isAllocated(block, subblocks);
  const int held = fragment ? 1 : subblocks;
  ASSERT_TRUE(blocks->isAllocated(block, held));
  (void)oiP->deleteOpenInstance();
  StripeGroupDesc &g = d.sg->sgDesc;
  const int savedIno = g.logDataP[0].logInodeNum;
  g.logDataP[0].logInodeNum = id.inodeNum;
  ASSERT_EQ(PVXMoveMetaInode(d.sg, id.inodeNum, INODE_USERFILE), E_OK);
  metaInodeMoveDescWriteP = nullptr;
  const int newIno = g.logDataP[0].logInodeNum;
  g.logDataP[0].logInodeNum = savedIno;
  PVXDoDeferredDeletions(d.sg);
  expectRetired(this, id.inodeNum);
  // The old inode destroyed, as its deferred deletion destroys it.
  {
    FSOperation op;
    OpenFile *ofP = lockInodeNumber(op, id.inodeNum);
    ASSERT_NE(ofP, nullptr);
    EXPECT_EQ(ofP->metadata.destroyFile(), E_OK);
    op.relAllLocks();
  }
  EXPECT_TRUE(blocks->isAllocated(block, held));
  const size_t hdr = static_cast<size_t>(Inode::getHeaderLen(&g));
  DiskAddrContainer c;
  std::string img = inodeImage(newIno);
  c.init(&img[hdr], g.diskAddrSize, g.getDiskAddrsPerInode());
  EXPECT_EQ(c[0].getSector(), block.da[0].getSector());
  EXPECT_EQ(c[0].getDiskNum(), block.da[0].getDiskNum());
}

// A file removed while it is still open here keeps its inode marked and
// its block through a scan of the marked inodes (the scan's own instance
// is not the file's last use); its last close destroys it.  A removed
// file that nothing holds any more, its inode still marked (as the
// daemon's death leaves it), goes with the scan.
TEST_F(CreateHandlers, AScanLeavesAFileStillOpenToItsLastClose)
{
  stockInstances(16);
  SGInodeMap *map = d.sg->fsP->inodeMapP;
  struct Kept
  {
    FileUID id;
    OpenInstance *userP = nullptr;
    RepDiskAddr block;
    int held = 0;
  };
  auto make = [&](const char *name, Kept *kP) {
    Made f = create(this, rootId(), name);
    ASSERT_EQ(f.err, E_OK);
    kP->id = f.id;
    FSOperation op;
    ASSERT_EQ(op.createOpenInstance(&kP->userP, d.sg, f.id, 0, lm_xw, 0, oiOpenFile, nullptr, 0, 0, 0), E_OK);
    ASSERT_EQ(nsWriteFirstBlock(op, kP->userP->ofP.get(), "file data", 9, &kP->block), E_OK);
    op.relAllLocks();
    ASSERT_FALSE(kP->block.isNULL());
    const int subblocks = d.sg->sgDesc.subblocksPerFullBlock;
    kP->held = blocks->isAllocated(kP->block, subblocks) ? subblocks : 1;
    ASSERT_TRUE(blocks->isAllocated(kP->block, kP->held));
    ASSERT_EQ(remove(rootId(), name, f.id.inodeNum), E_OK);
  };
  auto state = [&](const Kept &k) {
    FatBit st = InvalidFatBit;
    EXPECT_EQ(map->queryInode(k.id.inodeNum, &st), E_OK);
    return st;
  };
  Kept open, left;
  ASSERT_NO_FATAL_FAILURE(make("open", &open));
  ASSERT_NO_FATAL_FAILURE(make("left", &left));
  EXPECT_EQ(state(open), ToBeDeletedBit);
  // The holder of "left" goes without its close: the file stays unlinked,
  // marked and not to be destroyed by anyone here.
  OpenFile *leftP = left.userP->ofP.get();
  leftP->destroyOnLastClose = 0;
  (void)left.userP->deleteOpenInstance();
  ASSERT_EQ(state(left), ToBeDeletedBit);
  ASSERT_TRUE(blocks->isAllocated(left.block, left.held));

  PVXDoDeferredDeletions(d.sg);
  EXPECT_EQ(state(open), ToBeDeletedBit);
  EXPECT_TRUE(blocks->isAllocated(open.block, open.held));
  EXPECT_EQ(state(left), InodeFreeBit);
  EXPECT_FALSE(blocks->isAllocated(left.block, left.held));

  (void)open.userP->deleteOpenInstance();
  EXPECT_EQ(state(open), InodeFreeBit);
  EXPECT_FALSE(blocks->isAllocated(open.block, open.held));
}

// The checks a new manager's completion of half-done fileset changes
// makes on real inodes: the root directory is the root fileset's root
// (its ".." names itself), another fileset's id or a plain directory is
// not one (".." of it: 20), and a free inode or no inode at all counts as
// no root without an error.
TEST_F(CreateHandlers, TheFilesetCompletionChecksRootDirectoriesOnDisk)
{
  stockInstances(16);
  // The file layer's start puts them in place; this fixture starts less.
  installFilesetRootChecks();
  const FileUID a = mkdir(rootId(), "a");
  const FileUID b = mkdir(a, "b");
  struct Case
  {
    const char *what;
    int filesetId, inode;
    Errno err;
    int isRoot;
    Errno dotdotErr;
    int parent;
  };
  const Case cases[] = {
    {"the root directory", 0, 3, E_OK, 1, E_OK, 3},
    {"another fileset's id", 7, 3, E_OK, 0, KovaErrno(ENOTDIR), -1},
    {"a plain directory", 0, b.inodeNum, E_OK, 0, KovaErrno(ENOTDIR), -1},
    {"a free inode", 0, b.inodeNum + 40, E_OK, 0, KovaErrno(ENOTDIR), -1},
    {"no inode", 0, -1, E_OK, 0, KovaErrno(ENOTDIR), -1},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    int isRoot = -5;
    EXPECT_EQ(checkFilesetRootIno(d.sg, c.filesetId, c.inode, &isRoot), c.err);
    EXPECT_EQ(isRoot, c.isRoot);
    int parent = -5;
    EXPECT_EQ(checkFilesetRootDotdot(d.sg, c.filesetId, c.inode, &parent), c.dotdotErr);
    EXPECT_EQ(parent, c.parent);
  }
  // The lookup itself: ".." of a directory below the root names its parent.
  int parent = -1;
  ASSERT_EQ(filesetRootChecks.lookupDotDot(d.sg, 0, b.inodeNum, &parent), E_OK);
  EXPECT_EQ(parent, a.inodeNum);
  resetFilesetRootChecks();
}

namespace {
uint32_t putAclIndex = 0;
Errno countingAclStore(StripeGroup *, const ACL *, uint32_t *indexP)
{
  *indexP = ++putAclIndex;
  return E_OK;
}
}  // namespace

// Put ACL (39) through its record, on a file locked as the module holds
// it: a short list from the record's own area, a long one from the
// module's copy in the segment; a list shorter than its header, one whose
// first word is not the request's length, a file of no stripe group and a
// long list without a copy are refused with 22 and store nothing.
TEST_F(CreateHandlers, PutAclRequestsStoreTheListOfTheirRecord)
{
  stockInstances(16);
  const FileUID a = mkdir(rootId(), "a");
  Errno (*const savedStore)(StripeGroup *, const ACL *, uint32_t *) = AclDataFile_storeAcl;
  AclDataFile_storeAcl = countingAclStore;
  putAclIndex = 0;
  // The file system in the node's table, as a mount puts it.
  const int savedCount = StripeGroupCfg::nStripeGroups;
  ASSERT_LT(savedCount, int{StripeGroupCfg::maxStripeGroups});
  StripeGroup *&slot = StripeGroupCfg::stripeGroupP[savedCount];
  slot = d.sg;
  StripeGroupCfg::nStripeGroups = savedCount + 1;
  FSOperation op;
  OpenFile *ofP = nullptr;
  ASSERT_EQ(op.createLockedFile(d.sg, a, 0, lm_xw, &ofP, nullptr, 0), E_OK);
  ASSERT_EQ(ofP->metadata.getInode(GenNum(0xFFFFFFFFu), 0, nullptr), E_OK);
  // An NFSv4 list of n entries, none inherited.
  auto list = [](uint32_t n) {
    std::vector<uint8_t> b(sizeof(ACL) + n * sizeof(AclEntryV4), 0);
    auto *h = reinterpret_cast<ACL *>(b.data());
    h->totalLen = static_cast<uint32_t>(b.size());
    h->version = AclVersionNFSv4;
    h->nEntries = n;
    auto *e = reinterpret_cast<AclEntryV4 *>(h + 1);
    for (uint32_t i = 0; i < n; i++)
    {
      e[i].len = sizeof(AclEntryV4);
      e[i].mask = 1;
    }
    return b;
  };
  const std::vector<uint8_t> shortList = list(2), longList = list(12);
  ASSERT_LE(shortList.size(), static_cast<size_t>(MB_ACL_AREA_BYTES));
  ASSERT_GT(longList.size(), static_cast<size_t>(MB_ACL_AREA_BYTES));
  void *copyP = shSeg()->unpinnedMallocPool.shAlloc(static_cast<int>(longList.size()), mdShort, muGeneral, nullptr,
                                                    "test ACL copy");
  ASSERT_NE(copyP, nullptr);
  memcpy(copyP, longList.data(), longList.size());
  struct Case
  {
    const char *what;
    const std::vector<uint8_t> *aclP;
    uint32_t len;
    bool withCopy, otherSg;
    Errno want;
    uint32_t index;  // the file's access list afterwards
  };
  const Case cases[] = {
    {"short list in the record", &shortList, static_cast<uint32_t>(shortList.size()), false, false, E_OK, 1},
    {"long list in the module's copy", &longList, static_cast<uint32_t>(longList.size()), true, false, E_OK, 2},
    {"shorter than its header", &shortList, 16, false, false, E_INVAL, 2},
    {"length not the list's", &shortList, static_cast<uint32_t>(shortList.size()) - 24, false, false, E_INVAL, 2},
    {"long list without a copy", &longList, static_cast<uint32_t>(longList.size()), false, false, E_INVAL, 2},
    {"no stripe group", &shortList, static_cast<uint32_t>(shortList.size()), false, true, E_INVAL, 2},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    auto *p = record<MBPutACLParms>(39);
    p->sgP = c.otherSg ? nullptr : d.sg;
    p->genNum = ofP->metadata.getGeneration().get();
    p->ofP = ofP;
    p->aclLen = c.len;
    memcpy(p->aclArea, c.aclP->data(), std::min(c.aclP->size(), sizeof p->aclArea));
    // The module points at its copy, or at the record's area for a list
    // that fits there.
    p->aclP = c.withCopy ? copyP : c.len <= sizeof p->aclArea ? static_cast<void *>(p->aclArea) : nullptr;
    HandleMBPutACL(&p->hdr);
    EXPECT_EQ(p->result, c.want);
    EXPECT_EQ(putAclIndex, c.index);
    EXPECT_EQ(ofP->metadata.getExtendedAcl(), c.index);
    freeRecord(p);
  }
  op.relAllLocks();
  shSeg()->unpinnedMallocPool.shFree(copyP, muGeneral);
  AclDataFile_storeAcl = savedStore;
  slot = nullptr;
  StripeGroupCfg::nStripeGroups = savedCount;
}

// The fileset metadata file made on the mounted file system through the
// file layer: a new reserved inode holding the formatted header and the
// root fileset's record on disk; deleted again, the inode is free and its
// blocks too.  A user's file is not deleted as a fileset file (22).
TEST_F(CreateHandlers, TheFilesetFileIsMadeAndDeletedOnTheMountedFileSystem)
{
  stockInstances(16);
  installFilesetFileCalls();
  const StripeGroupDesc &g = d.sg->sgDesc;
  const int64_t freeBefore = blocks->freeSubblocks();
  int inode = -1;
  ASSERT_EQ(CreateFilesetMetadataFile(d.sg, getAllocP(d.sg), &inode), E_OK);
  ASSERT_GE(inode, g.addReservedInodeNum);
  ASSERT_LT(inode, g.addReservedInodeNum + g.nAddReservedInodes);
  const DiskInode di = diskInode(inode);
  EXPECT_EQ(di.status, INODE_RESERVED);
  EXPECT_EQ(di.nlink, 1);
  EXPECT_LT(blocks->freeSubblocks(), freeBefore);
  {
    Errno err = E_OK;
    LLOpenFile *fP = LLOpenFile::New(d.sg, &err);
    ASSERT_NE(fP, nullptr);
    fP->inode0FileP = d.sg->fsP->inodeFileP;
    ASSERT_EQ(fP->open(inode, 0, FILESET_RECORD_SIZE, nullptr), E_OK);
    RepDiskAddr da;
    ASSERT_EQ(fP->getBlockAddr(0, &da, LLOpenFile::gbaMayRead), E_OK);
    const std::string first = d.readSectors(da.da[0].getDiskNum() - 1, static_cast<int64_t>(da.da[0].getSector()),
                                            fP->dataBytesPerFileBlock / 512);
    delete fP;
    ASSERT_GT(first.size(), 5124u);
    EXPECT_EQ(LoadBe32(first.data()), 0xF11E5E70u);
    EXPECT_EQ(LoadBe32(first.data() + 5120), 0xF11E5E75u);
    EXPECT_EQ(first.substr(5120 + 512, 5), std::string("root\0", 5));
  }

  Made plain = create(this, rootId(), "plain");
  ASSERT_EQ(plain.err, E_OK);
  EXPECT_EQ(DeleteFilesetMetadataFile(d.sg, plain.id.inodeNum), E_INVAL);
  EXPECT_EQ(lookup(rootId(), "plain").inodeNum, plain.id.inodeNum);

  ASSERT_EQ(DeleteFilesetMetadataFile(d.sg, inode), E_OK);
  EXPECT_EQ(blocks->freeSubblocks(), freeBefore);
  FSOperation op;
  OpenFile *ofP = lockInodeNumber(op, inode);
  ASSERT_NE(ofP, nullptr);
  EXPECT_EQ(ofP->metadata.getInodeStatus(), INODE_DELETED);
  op.relAllLocks();
  resetFilesetFileSeam();
}

// The root directory of a file system made before filesets, marked as
// the root fileset's root: the flag on disk afterwards, the rest of the
// inode as it was; a second mark changes nothing.
TEST_F(CreateHandlers, TheRootDirectoryIsMarkedAsAFilesetRootOnDisk)
{
  stockInstances(16);
  const size_t flagByte = offsetof(Inode, hashBits);
  auto flagOnDisk = [&] {
    const std::string img = inodeImage(INODENUM_ROOT_DIR);
    return IB_filesetRoot.get(static_cast<uint8_t>(img[flagByte]));
  };
  // The format gave the root the flag: it is taken off again, as a file
  // system of an older format has it.
  ASSERT_EQ(flagOnDisk(), 1);
  {
    FSOperation op;
    OpenFile *ofP = lockInodeNumber(op, INODENUM_ROOT_DIR);
    ASSERT_NE(ofP, nullptr);
    IB_filesetRoot.set(ofP->metadata.inode.hashBits, 0);
    ofP->metadata.setInodeDirty();
    EXPECT_EQ(ofP->metadata.flushFile(FLUSH_INODE_ONLY, WholeFileRange, nullptr, nullptr, nullptr), E_OK);
    op.relAllLocks();
  }
  ASSERT_EQ(flagOnDisk(), 0);
  std::string before = inodeImage(INODENUM_ROOT_DIR);
  ASSERT_EQ(markRootDirAsFilesetRoot(d.sg), E_OK);
  EXPECT_EQ(flagOnDisk(), 1);
  std::string after = inodeImage(INODENUM_ROOT_DIR);
  IB_filesetRoot.set(reinterpret_cast<uint8_t &>(before[flagByte]), 1);
  // Only the flag and the inode's checksum may differ.
  size_t differ = 0;
  for (size_t i = 0; i < before.size(); i++)
    differ += before[i] != after[i];
  EXPECT_LE(differ, 4u);
  EXPECT_EQ(before[flagByte], after[flagByte]);
  ASSERT_EQ(markRootDirAsFilesetRoot(d.sg), E_OK);
  EXPECT_EQ(inodeImage(INODENUM_ROOT_DIR), after);
}

namespace {
// Record n of the mounted file system's fileset file, through its handle.
std::string filesetRecordOnDisk(StripeGroup *sgP, int n)
{
  Buffer *b = newUMALLOCBuffer(FILESET_RECORD_SIZE, btData);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(sgP->fsP->filesetFileP->readRecord(filesetRecordSlot(n), b, 0, FILESET_RECORD_SIZE, nullptr, nullptr,
                                                nullptr),
            E_OK);
  std::string s(dataOf(b), FILESET_RECORD_SIZE);
  delete b;
  return s;
}
void putFilesetRecord(StripeGroup *sgP, int n, int status, int rootInode)
{
  std::string rec(FILESET_RECORD_SIZE, '\0');
  filesetInitRecord(reinterpret_cast<uint8_t *>(&rec[0]), n, status, rootInode, n == 0 ? "root" : "f1", "");
  StoreBe32(&rec[308], static_cast<uint32_t>(-1));
  filesetSetRecordChecksum(reinterpret_cast<uint8_t *>(&rec[0]));
  Buffer *b = newUMALLOCBuffer(FILESET_RECORD_SIZE, btData);
  ASSERT_NE(b, nullptr);
  memcpy(dataOf(b), rec.data(), FILESET_RECORD_SIZE);
  EXPECT_EQ(sgP->fsP->filesetFileP->writeRecord(filesetRecordSlot(n), b, FILESET_RECORD_SIZE, nullptr, nullptr,
                                                 UnknownBlock, 0),
            E_OK);
  delete b;
}
}  // namespace

// A new manager's completion of half-done fileset changes on the mounted
// file system, over the real inodes: the root fileset left being linked
// whose root's ".." names itself becomes unlinked; a fileset left being
// created whose root inode is a plain directory is emptied.
TEST_F(CreateHandlers, TheFilesetCompletionSettlesChangesOverTheRealRoots)
{
  stockInstances(16);
  installFilesetRootChecks();
  // The format made the file and the mount opened it.
  ASSERT_NE(d.sg->fsP->filesetMetaP, nullptr);
  const bool ownTable = FilesetHashTabP == nullptr;
  if (ownTable)
  {
    static const Errno registered = FilesetHashTab::registerObjType();
    ASSERT_EQ(registered, E_OK);
    FilesetHashTabP = FilesetHashTab::create();
    ASSERT_NE(FilesetHashTabP, nullptr);
  }
  const FileUID a = mkdir(rootId(), "a");
  putFilesetRecord(d.sg, 0, fsStatusBeingLinked, INODENUM_ROOT_DIR);
  putFilesetRecord(d.sg, 1, fsStatusBeingCreated, a.inodeNum);
  ASSERT_EQ(PVXCompleteFilesetOps(0, d.sg), E_OK);
  EXPECT_EQ(filesetRecordStatus(reinterpret_cast<const uint8_t *>(filesetRecordOnDisk(d.sg, 0).data())),
            fsStatusUnlinked);
  EXPECT_EQ(filesetRecordStatus(reinterpret_cast<const uint8_t *>(filesetRecordOnDisk(d.sg, 1).data())),
            fsStatusEmpty);
  if (ownTable)
  {
    EXPECT_EQ(FilesetHashTabP->cleanup(d.sg, -1, FSCLEAN_DESTROY), E_OK);
    FilesetMetadata::closeFilesetMetadata(d.sg);
    FilesetHashTab::destroy(FilesetHashTabP);
    FilesetHashTabP = nullptr;
  }
  resetFilesetRootChecks();
}

// ---- Extended attributes

// Set attributes (52) through the record, on a file locked as the module
// holds it: set, replace with a longer and a shorter value, remove, remove
// all first (0x100, also on a file without any), a file of a snapshot;
// a removal that empties the block frees it and clears hasXAttr only with
// the force-log flag, which also forces the log.  Bad records are refused
// with 22 and change nothing.
TEST_F(CreateHandlers, SetXAttrRequestsChangeTheAttributesOfTheirRecord)
{
  registerXAttrLog();
  stockInstances(16);
  Made f = create(this, rootId(), "f");
  ASSERT_EQ(f.err, E_OK);
  const int savedCount = StripeGroupCfg::nStripeGroups;
  ASSERT_LT(savedCount, int{StripeGroupCfg::maxStripeGroups});
  StripeGroup *&slot = StripeGroupCfg::stripeGroupP[savedCount];
  slot = d.sg;
  StripeGroupCfg::nStripeGroups = savedCount + 1;
  FSOperation op;
  OpenFile *ofP = nullptr;
  ASSERT_EQ(op.createLockedFile(d.sg, f.id, 0, lm_xw, &ofP, nullptr, 0), E_OK);
  ASSERT_EQ(ofP->metadata.getInode(GenNum(0xFFFFFFFFu), 0, nullptr), E_OK);
  // Names and values in the segment, as the module leaves them.
  char *area = static_cast<char *>(
    shSeg()->unpinnedMallocPool.shAlloc(MB_XATTR_MAX * 1400, mdShort, muGeneral, nullptr, "test xattrs"));
  ASSERT_NE(area, nullptr);
  struct Attr
  {
    const char *name;
    int valueLen;  // -1 removes
    char fill;
    int nameLen = -2;  // -2: the name's own
    bool nullName = false, nullValue = false;
  };
  auto post = [&](std::vector<Attr> attrs, int summary, int force, int count = -1) {
    auto *p = record<MBSetXAttrParms>(52);
    p->sgP = d.sg;
    p->ofP = ofP;
    p->request = summary;
    p->flags = static_cast<int16_t>(force);
    p->nAttrs = static_cast<int16_t>(count >= 0 ? count : static_cast<int>(attrs.size()));
    for (size_t i = 0; i < attrs.size() && i < MB_XATTR_MAX; i++)
    {
      const Attr &a = attrs[i];
      char *nameP = area + i * 1400, *valueP = nameP + 300;
      const int nameLen = a.nameLen != -2 ? a.nameLen : static_cast<int>(strlen(a.name));
      memset(nameP, 'n', 300);
      memcpy(nameP, a.name, strlen(a.name));
      if (a.valueLen > 0)
        memset(valueP, a.fill, static_cast<size_t>(a.valueLen));
      p->ids[i] = 3;
      p->values[i].nameP = a.nullName ? nullptr : nameP;
      p->values[i].nameLen = nameLen;
      p->values[i].valueP = a.nullValue ? nullptr : valueP;
      p->values[i].valueLen = a.valueLen;
    }
    HandleMBSetXAttr(&p->hdr);
    const Errno r = p->result;
    freeRecord(p);
    return r;
  };
  auto has = [&] { return ofP->metadata.getXAttrSummaryBit(); };
  const std::string a10(10, 'a'), c30(30, 'c'), d2(2, 'd'), b5(5, 'b');
  struct Step
  {
    const char *what;
    std::vector<Attr> attrs;
    int summary, force;
    Errno want;
    std::string a, b, c;  // the values afterwards
    int hasXAttr;
  };
  const Step steps[] = {
    {"set two", {{"a", 10, 'a'}, {"b", 5, 'b'}}, 0, 1, E_OK, a10, b5, "<none>", 1},
    {"replace longer", {{"a", 30, 'c'}}, 0, 1, E_OK, c30, b5, "<none>", 1},
    {"replace shorter", {{"a", 2, 'd'}}, 0, 1, E_OK, d2, b5, "<none>", 1},
    {"remove one", {{"a", -1, 0}}, 0, 1, E_OK, "<none>", b5, "<none>", 1},
    {"remove a missing one", {{"a", -1, 0}}, 0, 1, E_OK, "<none>", b5, "<none>", 1},
    {"remove all first", {{"c", 10, 'a'}}, XAttrRemoveAllFirst, 1, E_OK, "<none>", "<none>", a10, 1},
    {"count above 16", {{"a", 1, 'x'}}, 0, 1, E_INVAL, "<none>", "<none>", a10, 1, },
    {"name of 255", {{"a", 1, 'x', 255}}, 0, 1, E_INVAL, "<none>", "<none>", a10, 1},
    {"empty name", {{"a", 1, 'x', 0}}, 0, 1, E_INVAL, "<none>", "<none>", a10, 1},
    {"value of 1023", {{"a", 1023, 'x'}}, 0, 1, E_INVAL, "<none>", "<none>", a10, 1},
    {"no name in the segment", {{"a", 1, 'x', -2, true}}, 0, 1, E_INVAL, "<none>", "<none>", a10, 1},
    {"no value in the segment", {{"a", 1, 'x', -2, false, true}}, 0, 1, E_INVAL, "<none>", "<none>", a10, 1},
    {"the bad one after a good one", {{"a", 1, 'x'}, {"b", 1023, 'x'}}, 0, 1, E_INVAL, "<none>", "<none>", a10, 1},
    {"emptied without the force flag", {{"c", -1, 0}}, 0, 0, E_OK, "<none>", "<none>", "<none>", 1},
    {"set again", {{"c", 10, 'a'}}, 0, 0, E_OK, "<none>", "<none>", a10, 1},
    {"emptied with the force flag", {{"c", -1, 0}}, 0, 1, E_OK, "<none>", "<none>", "<none>", 0},
    {"set after the block was freed", {{"b", 5, 'b'}}, 0, 1, E_OK, "<none>", b5, "<none>", 1},
    {"freed again", {{"b", -1, 0}}, 0, 1, E_OK, "<none>", "<none>", "<none>", 0},
    {"remove all of a file without any", {}, XAttrRemoveAllFirst, 1, E_OK, "<none>", "<none>", "<none>", 0},
  };
  for (const Step &s : steps)
  {
    SCOPED_TRACE(s.what);
    const int count = strcmp(s.what, "count above 16") == 0 ? MB_XATTR_MAX + 1 : -1;
    EXPECT_EQ(post(s.attrs, s.summary, s.force, count), s.want);
    EXPECT_EQ(getOne(ofP, "a"), s.a);
    EXPECT_EQ(getOne(ofP, "b"), s.b);
    EXPECT_EQ(getOne(ofP, "c"), s.c);
    EXPECT_EQ(has(), s.hasXAttr);
  }
  // The force-log flag: without it the record may stay in memory, with
  // it the log is durable through the change.
  for (int force : {0, 1})
  {
    SCOPED_TRACE(force);
    const int64_t before = lf->getLastLsn();
    ASSERT_EQ(post({{"f", 20, 'f'}}, 0, force), E_OK);
    const int64_t last = lf->getLastLsn();
    EXPECT_GT(last, before);
    if (force)
    {
      EXPECT_GE(lf->getForceLsn(), last);
    }
    else
    {
      EXPECT_LT(lf->getForceLsn(), last);
    }
  }
  // The listing finds the one left.
  {
    char names[64], values[64];
    int nameLens[4], valueLens[4];
    int count = 4, returned = 0, nameBytes = 64, valueBytes = 64;
    ASSERT_EQ(ofP->metadata.getAllAttrs(3, &count, &returned, names, &nameBytes, nameLens, values, &valueBytes,
                                        valueLens),
              E_OK);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(returned, 1);
    EXPECT_EQ(std::string(names, static_cast<size_t>(nameLens[0])), "f");
    EXPECT_EQ(std::string(values, static_cast<size_t>(valueLens[0])), std::string(20, 'f'));
  }
  // The DMAPI opaque flags go to the inode first, and only while the
  // file's lock object is valid.
  auto postOpaque = [&](int option) {
    auto *p = record<MBSetXAttrParms>(52);
    p->sgP = d.sg;
    p->ofP = ofP;
    p->option = option;
    HandleMBSetXAttr(&p->hdr);
    const Errno r = p->result;
    freeRecord(p);
    return r;
  };
  const int savedStatus = ofP->inodeLk.obj_status;
  ofP->inodeLk.obj_status = LkObj::invalid;
  EXPECT_EQ(postOpaque(0x1 | (2 << 2)), E_INVAL);
  EXPECT_EQ(IB_dmOpaqueAttr1.get(ofP->metadata.inode.placeBits), 0);
  ofP->inodeLk.obj_status = LkObj::valid;
  EXPECT_EQ(postOpaque(0x1 | (2 << 2) | 0x2 | (3 << 4)), E_OK);
  EXPECT_EQ(IB_dmOpaqueAttr1.get(ofP->metadata.inode.placeBits), 2);
  EXPECT_EQ(IB_dmOpaqueAttr2.get(ofP->metadata.inode.placeBits), 3);
  ofP->inodeLk.obj_status = savedStatus;
  // A file of a snapshot keeps its attributes.
  const uint32_t savedSnap = ofP->key.w[3];
  ofP->key.w[3] = 1;
  EXPECT_EQ(post({{"s", 1, 's'}}, 0, 1), 314);
  ofP->key.w[3] = savedSnap;
  EXPECT_EQ(getOne(ofP, "s"), "<none>");
  op.relAllLocks();
  shSeg()->unpinnedMallocPool.shFree(area, muGeneral);
  slot = nullptr;
  StripeGroupCfg::nStripeGroups = savedCount;
}

// Killed after a logged and forced change, before its block was written:
// the replay brings the value back beside the one already on disk.
TEST_F(CreateHandlers, AKilledSetXAttrIsReplayed)
{
  if (child != nullptr)
    GTEST_SKIP();
  registerXAttrLog();
  ASSERT_NO_FATAL_FAILURE(killAndReplay("PVXCreateForceAndKill", "xattr"));
  FSOperation op;
  OpenFile *ofP = nullptr;
  ASSERT_EQ(op.createLockedFile(d.sg, lookup(rootId(), "f"), 0, lm_xw, &ofP, nullptr, 0), E_OK);
  ASSERT_EQ(ofP->metadata.getInode(GenNum(0xFFFFFFFFu), 0, nullptr), E_OK);
  EXPECT_EQ(ofP->metadata.getXAttrSummaryBit(), 1);
  EXPECT_EQ(getOne(ofP, "kept"), std::string(40, 'k'));
  EXPECT_EQ(getOne(ofP, "late"), std::string(300, 'l'));
  op.relAllLocks();
}

// A removed file's attribute block goes with it: freed, so that the next
// file of that inode number starts without attributes.
TEST_F(CreateHandlers, ARemovedFilesAttributeBlockIsFreed)
{
  registerXAttrLog();
  stockInstances(16);
  Made g = create(this, rootId(), "g");
  ASSERT_EQ(g.err, E_OK);
  ASSERT_EQ(setOne(this, g.id, "gone", "value"), E_OK);
  auto block = [&] {
    FSOperation op;
    int gotFlush = 0;
    Errno err = accessXAttrFile(d.sg, 0, &op, g.id.inodeNum, AttrGet);
    if (err == E_OK)
      err = getXAttrBlock(d.sg, &op, &gotFlush, g.id.inodeNum, AttrGet);
    op.relAllLocks();
    return err;
  };
  ASSERT_EQ(block(), E_OK);
  ASSERT_EQ(remove(rootId(), "g", g.id.inodeNum), E_OK);
  EXPECT_EQ(block(), E_HOLE);
}

// The DM-attribute summary of the inode follows the attributes of
// application 1 alone: the last entry of application 2 (the region and
// event-list bookkeeping) going, through the daemon's store or through
// the module's request, leaves it set while a DM attribute remains, so
// that the DM attribute can still be read.
TEST_F(CreateHandlers, TheDmAttributeSummaryStaysWhileADmAttributeRemains)
{
  registerXAttrLog();
  stockInstances(16);
  Made f = create(this, rootId(), "dm");
  ASSERT_EQ(f.err, E_OK);
  FSOperation op;
  OpenFile *ofP = nullptr;
  ASSERT_EQ(op.createLockedFile(d.sg, f.id, 0, lm_xw, &ofP, nullptr, 0), E_OK);
  ASSERT_EQ(ofP->metadata.getInode(GenNum(0xFFFFFFFFu), 0, nullptr), E_OK);
  char value[8] = {'v', 'a', 'l', 'u', 'e', '1', '2', '3'};
  enum Route
  {
    store,   // FileMetadata::setAttrs
    module,  // PVXSetXAttr
  };
  struct Step
  {
    const char *what;
    Route route;
    int appId, flags;
    const char *name;
    bool remove;
    int summary;     // the bit afterwards
    int dmValueLen;  // the DM attribute "hsmattr1" afterwards (-1 none)
  };
  const Step steps[] = {
    {"a DM attribute", store, 1, XAttrSumDmOpaque, "hsmattr1", false, 1, 8},
    {"regions through the module", module, 2, 0, "region", false, 1, 8},
    {"the last regions through the module", module, 2, 0, "region", true, 1, 8},
    {"regions through the store", store, 2, 0, "region", false, 1, 8},
    {"the last regions through the store", store, 2, 0, "region", true, 1, 8},
    {"regions again", store, 2, 0, "region", false, 1, 8},
    {"the last DM attribute, regions left", store, 1, 0, "hsmattr1", true, 0, -1},
    {"a DM attribute again", store, 1, XAttrSumDmOpaque, "hsmattr1", false, 1, 8},
    {"the DM attribute goes through the store", store, 1, 0, "hsmattr1", true, 0, -1},
    {"the summary set with regions only", store, 2, XAttrSumDmOpaque, "region", false, 1, -1},
    {"the last regions, no DM attribute", module, 2, 0, "region", true, 0, -1},
  };
  for (const Step &s : steps)
  {
    SCOPED_TRACE(s.what);
    const XAttrArg a{s.name, static_cast<int>(strlen(s.name)), value, s.remove ? -1 : static_cast<int>(sizeof value)};
    const uint8_t ids[1] = {static_cast<uint8_t>(s.appId)};
    if (s.route == store)
      ASSERT_EQ(ofP->metadata.setAttrs(s.appId, s.flags, 1, &a), E_OK);
    else
      ASSERT_EQ(PVXSetXAttr(d.sg, ofP, s.flags, 1, ids, &a, 0, 1), E_OK);
    EXPECT_EQ(IB_dmOpaqueAttrSummary.get(ofP->metadata.inode.summaryBits), s.summary);
    char buf[16];
    XAttrArg g{"hsmattr1", 8, buf, static_cast<int>(sizeof buf)};
    ASSERT_EQ(ofP->metadata.getAttrs(1, 1, &g), E_OK);
    EXPECT_EQ(g.valueLen, s.dmValueLen);
  }
  op.relAllLocks();
}

// A file system without an attribute file gets one from its manager, a
// reserved file of whole 16 KiB blocks that then holds attributes; a
// second call finds it, another node is refused.
TEST_F(CreateHandlers, TheManagerMakesTheAttributeFileOfAFileSystemWithoutOne)
{
  registerXAttrLog();
  stockInstances(16);
  Made f = create(this, rootId(), "f");
  ASSERT_EQ(f.err, E_OK);
  StripeGroupDesc &g = d.sg->sgDesc;
  g.xAttrFileInode = -1;
  int32_t ino = -2;
  EXPECT_EQ(PVXCreateXAttrFile(d.sg, &ino), E_NOT_MANAGER);
  EXPECT_EQ(ino, -1);
  SGMgrData::of(d.sg)->mgrAddr = d.sg->myAddr;
  EXPECT_EQ(setOne(this, f.id, "a", "v"), E_XATTR_NO_FILE);
  ASSERT_EQ(PVXCreateXAttrFile(d.sg, &ino), E_OK);
  ASSERT_GT(ino, 0);
  EXPECT_NE(ino, INODENUM_XATTR_FILE);
  DiskInode di = diskInode(ino);
  EXPECT_EQ(di.status, INODE_RESERVED);
  EXPECT_EQ(di.blockBytes, 16384);
  g.xAttrFileInode = ino;
  int32_t again = -1;
  EXPECT_EQ(PVXCreateXAttrFile(d.sg, &again), E_OK);
  EXPECT_EQ(again, ino);
  ASSERT_EQ(setOne(this, f.id, "a", "v"), E_OK);
  FSOperation op;
  OpenFile *ofP = nullptr;
  ASSERT_EQ(op.createLockedFile(d.sg, f.id, 0, lm_xw, &ofP, nullptr, 0), E_OK);
  ASSERT_EQ(ofP->metadata.getInode(GenNum(0xFFFFFFFFu), 0, nullptr), E_OK);
  EXPECT_EQ(getOne(ofP, "a"), "v");
  op.relAllLocks();
}

// The direct-I/O mark of an open comes from the flags or from the file's
// attribute "DIRECTIO" of application 3 (bit 0 of its first byte), set
// through the kernel's set path; a file without attributes reads no
// attribute block, so it opens even when the attribute file is gone.
TEST_F(CreateHandlers, TheDirectIOAttributeMarksTheOpensOfItsFile)
{
  registerXAttrLog();
  stockInstances(16);
  struct Case
  {
    const char *file;
    const char *attr;  // null: none set
    std::string value;
    int flags;
    bool direct;
  };
  const Case cases[] = {
    {"dio", "DIRECTIO", std::string(1, '\x01'), KOPEN_READ, true},
    {"dio-odd", "DIRECTIO", std::string("\x03\x00", 2), KOPEN_READ | KOPEN_WRITE, true},
    {"bit-clear", "DIRECTIO", std::string(1, '\x02'), KOPEN_READ, false},
    {"empty", "DIRECTIO", std::string(), KOPEN_READ, false},
    {"other-name", "DIRECTIOX", std::string(1, '\x01'), KOPEN_READ, false},
    {"no-attrs", nullptr, std::string(), KOPEN_READ, false},
    {"asked", nullptr, std::string(), KOPEN_READ | KOPEN_DIRECT, true},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.file);
    Made f = create(this, rootId(), c.file);
    ASSERT_EQ(f.err, E_OK);
    if (c.attr != nullptr)
    {
      FSOperation op;
      OpenFile *ofP = nullptr;
      ASSERT_EQ(op.createLockedFile(d.sg, f.id, 0, lm_xw, &ofP, nullptr, 0), E_OK);
      ASSERT_EQ(ofP->metadata.getInode(GenNum(0xFFFFFFFFu), 0, nullptr), E_OK);
      std::string v = c.value;
      const uint8_t ids[1] = {3};
      const XAttrArg args[1] = {{c.attr, static_cast<int>(strlen(c.attr)), v.data(), static_cast<int>(v.size())}};
      ASSERT_EQ(PVXSetXAttr(d.sg, ofP, 0, 1, ids, args, 0, 1), E_OK);
      op.relAllLocks();
    }
    FileUID id = f.id;
    id.gen = Be32(0xFFFFFFFFu);
    OpenInstance *oiP = nullptr;
    ASSERT_EQ(PVXOpen(d.sg, &id, c.flags, OPEN_FOR_VFS, nullptr, nullptr, &oiP, 0, 0, 0), E_OK);
    EXPECT_EQ((oiP->flags & OI_OPEND_DIRECT) != 0, c.direct);
    EXPECT_EQ(oiP->ofP.get()->dioCount, c.direct ? 1 : 0);
    EXPECT_EQ(oiP->closeInst(0, 0), E_OK);
    (void)oiP->deleteOpenInstance();
  }
  // Without the attribute file a file without attributes opens as before;
  // one with them opens unmarked (its attribute cannot be read).
  StripeGroupDesc &g = d.sg->sgDesc;
  const int32_t xattrFile = g.xAttrFileInode;
  g.xAttrFileInode = -1;
  for (const char *name : {"no-attrs", "dio"})
  {
    SCOPED_TRACE(name);
    FileUID id = lookup(rootId(), name);
    id.gen = Be32(0xFFFFFFFFu);
    OpenInstance *oiP = nullptr;
    ASSERT_EQ(PVXOpen(d.sg, &id, KOPEN_READ, OPEN_FOR_VFS, nullptr, nullptr, &oiP, 0, 0, 0), E_OK);
    EXPECT_EQ(oiP->flags & OI_OPEND_DIRECT, 0);
    EXPECT_EQ(oiP->closeInst(0, 0), E_OK);
    (void)oiP->deleteOpenInstance();
  }
  g.xAttrFileInode = xattrFile;
}
