// The user library's walk calls against a stand-in for the module (the
// recording transport): what they ask, and that every record and length
// the module answers is checked before it is handed out.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "qx/kernext/records/kxFattrRecords.h"
#include "qx/libkova/libkova.h"
#include "qx/tasking/tests/fakeTransport.h"

namespace {

template <class T>
T *at(uint64_t addr)
{
  return reinterpret_cast<T *>(static_cast<uintptr_t>(addr));
}

// The stand-in module: file-control commands (53) by their number, with
// the record's address; fsattr commands (54) likewise.
struct Module
{
  std::function<int(int cmd, void *dataP)> fattr;
  std::function<int(int cmd, kova_fssnap_handle *hP)> fsattr;
  std::vector<int> fattrCmds;
};

Module module;

int fail(int err)
{
  errno = err;
  return -1;
}

void install()
{
  fakeTransport.reset();
  module = Module();
  // Handles: an active file system's identity; the file system synced.
  module.fattr = [](int cmd, void *dataP) {
    if (cmd == KOVA_OPEN_FSSNAPHANDLE)
    {
      auto *h = static_cast<kova_fssnap_handle *>(dataP);
      FsSnapId id = {};
      id.magic = kFsSnapIdMagic;
      encodeFsSnapId(id, h->id);
      h->maxInodes = 1000;
      return 0;
    }
    return cmd == KOVA_SYNC_FS ? 0 : fail(EINVAL);
  };
  fakeTransport.handler = [](const FakeCall &c) {
    if (c.cmd == 53)
    {
      module.fattrCmds.push_back(static_cast<int>(c.w[1]));
      return module.fattr(static_cast<int>(c.w[1]), at<void>(c.w[2]));
    }
    if (c.cmd == 54 && module.fsattr)
      return module.fsattr(static_cast<int>(c.w[0]), at<kova_fssnap_handle>(c.w[1]));
    return fail(EINVAL);
  };
}

int count(int cmd)
{
  return static_cast<int>(std::count(module.fattrCmds.begin(), module.fattrCmds.end(), cmd));
}

kova_iattr record(uint32_t ino, uint32_t gen = 1)
{
  kova_iattr a = {};
  a.ia_version = kIattrVersion;
  a.ia_reclen = sizeof a;
  a.ia_inode = ino;
  a.ia_gen = gen;
  a.ia_mode = S_IFREG | 0644;
  sealIattr(&a);
  return a;
}

// A scan module over blocks of 16 inodes: the records given per block
// (by the block's first inode), as the module places them.
struct ScanModule
{
  std::map<uint32_t, std::vector<kova_iattr>> blocks;
  uint32_t blocksInFile = 4;
  // Edits of the answer: bytes returned added, the next inode's.
  int extraBytes = 0;
  bool keepNext = false;
  int noMemoryUntil = 0;  // buffer length at or below which ENOMEM
  std::vector<uint32_t> bufLens;
  uint8_t since[kFsSnapIdBytes] = {};  // the last request's base

  int answer(kova_iscan *s)
  {
    bufLens.push_back(s->bufLen);
    memcpy(since, s->sinceId, sizeof since);
    if (s->magic != kIscanMagic)
      return fail(EINVAL);
    if (static_cast<int>(s->bufLen) <= noMemoryUntil)
      return fail(ENOMEM);
    const uint32_t block = s->nextInode / 16;
    if (block >= blocksInFile)
    {
      s->bytesReturned = 0;
      return 0;
    }
    uint32_t used = 0;
    for (const kova_iattr &a : blocks[block * 16])
      if (a.ia_inode >= s->nextInode)
      {
        memcpy(at<char>(s->bufP) + used, &a, sizeof a);
        used += sizeof a;
      }
    s->bytesReturned = used + static_cast<uint32_t>(extraBytes);
    if (!keepNext)
      s->nextInode = (block + 1) * 16;
    return 0;
  }
};

struct Scan
{
  kova_fssnap_handle_t *fsP = nullptr;
  kova_iscan_t *scanP = nullptr;
  ScanModule m;
  explicit Scan()
  {
    install();
    module.fattr = [this, base = module.fattr](int cmd, void *dataP) {
      return cmd == GET_INODE_BLOCK ? m.answer(static_cast<kova_iscan *>(dataP)) : base(cmd, dataP);
    };
    fsP = kova_get_fssnaphandle_by_path("/tmp");
    scanP = fsP != nullptr ? kova_open_inodescan(fsP, nullptr, nullptr) : nullptr;
  }
  ~Scan()
  {
    kova_close_inodescan(scanP);
    kova_free_fssnaphandle(fsP);
  }
  // The inodes the scan gives until its end or a failure (-errno).
  std::vector<long> all()
  {
    std::vector<long> got;
    for (;;)
    {
      const kova_iattr *a = nullptr;
      if (kova_next_inode(scanP, 0, &a) != 0)
      {
        got.push_back(-errno);
        return got;
      }
      if (a == nullptr)
        return got;
      got.push_back(a->ia_inode);
    }
  }
};

TEST(KovaCalls, AScanGivesEveryRecordInOrderAndSeeksInsideABlockWithoutAsking)
{
  Scan s;
  ASSERT_NE(s.scanP, nullptr);
  s.m.blocks[0] = {record(3), record(5)};
  s.m.blocks[32] = {record(33), record(40), record(47)};
  EXPECT_EQ(s.all(), (std::vector<long>{3, 5, 33, 40, 47}));
  // The file system was synced before the first block, once.
  EXPECT_EQ(count(KOVA_SYNC_FS), 1);
  EXPECT_EQ(module.fattrCmds[0], KOVA_OPEN_FSSNAPHANDLE);
  EXPECT_EQ(module.fattrCmds[1], KOVA_SYNC_FS);
  // Into the block read last: no new command.
  const kova_iattr *a = nullptr;
  ASSERT_EQ(kova_seek_inode(s.scanP, 33), 0);
  ASSERT_EQ(kova_next_inode(s.scanP, 0, &a), 0);
  const int asked = count(GET_INODE_BLOCK);
  ASSERT_EQ(kova_seek_inode(s.scanP, 47), 0);
  ASSERT_EQ(kova_next_inode(s.scanP, 0, &a), 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->ia_inode, 47u);
  ASSERT_EQ(kova_seek_inode(s.scanP, 34), 0);
  ASSERT_EQ(kova_next_inode(s.scanP, 0, &a), 0);
  EXPECT_EQ(a->ia_inode, 40u);
  EXPECT_EQ(count(GET_INODE_BLOCK), asked);
  // Elsewhere: the module is asked from that inode on.
  ASSERT_EQ(kova_seek_inode(s.scanP, 4), 0);
  ASSERT_EQ(kova_next_inode(s.scanP, 0, &a), 0);
  EXPECT_EQ(a->ia_inode, 5u);
  EXPECT_EQ(count(GET_INODE_BLOCK), asked + 1);
  // An end inode ends the scan before it.
  ASSERT_EQ(kova_seek_inode(s.scanP, 0), 0);
  std::vector<long> upTo;
  for (const kova_iattr *r = nullptr; kova_next_inode(s.scanP, 40, &r) == 0 && r != nullptr;)
    upTo.push_back(r->ia_inode);
  EXPECT_EQ(upTo, (std::vector<long>{3, 5, 33}));
}

TEST(KovaCalls, AScanRefusesRecordsTheModuleGotWrong)
{
  struct Case
  {
    const char *what;
    std::function<void(Scan &)> edit;
  } cases[] = {
      {"checksum", [](Scan &s) { s.m.blocks[0][1].ia_size = 7; }},
      {"version", [](Scan &s) { s.m.blocks[0][1].ia_version = 2, sealIattr(&s.m.blocks[0][1]); }},
      {"length", [](Scan &s) { s.m.blocks[0][1].ia_reclen = 100, sealIattr(&s.m.blocks[0][1]); }},
      {"inode of another block", [](Scan &s) { s.m.blocks[0][1] = record(20); }},
      {"inodes out of order", [](Scan &s) { s.m.blocks[0] = {record(5), record(3)}; }},
      {"bytes not whole records", [](Scan &s) { s.m.extraBytes = 4; }},
      {"bytes beyond the buffer", [](Scan &s) { s.m.extraBytes = 1 << 30; }},
  };
  for (const Case &c : cases)
  {
    Scan s;
    ASSERT_NE(s.scanP, nullptr);
    s.m.blocks[0] = {record(3), record(5)};
    s.m.blocks[16] = {record(17)};
    c.edit(s);
    const std::vector<long> got = s.all();
    ASSERT_FALSE(got.empty()) << c.what;
    EXPECT_EQ(got.back(), -EIO) << c.what;
  }
}

TEST(KovaCalls, AScanGrowsItsBufferForABigBlockAndEndsWhereTheModuleStays)
{
  Scan s;
  ASSERT_NE(s.scanP, nullptr);
  s.m.blocks[0] = {record(3)};
  s.m.noMemoryUntil = 128 * 1024;
  EXPECT_EQ(s.all(), (std::vector<long>{3}));
  ASSERT_GE(s.m.bufLens.size(), 3u);
  EXPECT_EQ(s.m.bufLens[0], 64u * 1024);
  EXPECT_EQ(s.m.bufLens[1], 128u * 1024);
  EXPECT_EQ(s.m.bufLens[2], 256u * 1024);
  // A module that never moves on ends the scan instead of repeating.
  Scan t;
  t.m.keepNext = true;
  EXPECT_EQ(t.all(), std::vector<long>{});
}

// An incremental scan hands the module its base, a snapshot of the same
// file system; any other identity is refused before anything is asked (the
// module would scan in full on a base it does not take for one).
TEST(KovaCalls, AnIncrementalScanStartsFromASnapshotOfTheSameFileSystem)
{
  Scan s;
  ASSERT_NE(s.fsP, nullptr);
  kova_fssnap_id_t own;
  ASSERT_EQ(kova_get_fssnapid_from_fssnaphandle(s.fsP, &own), 0);
  FsSnapId base;
  decodeFsSnapId(own.bytes, &base);
  ASSERT_EQ(base.magic, kFsSnapIdMagic);
  base.snapId = 7;
  kova_fssnap_id_t since;
  encodeFsSnapId(base, since.bytes);
  s.m.blocks[0] = {record(3)};
  kova_iscan_t *incrP = kova_open_inodescan(s.fsP, &since, nullptr);
  ASSERT_NE(incrP, nullptr);
  const kova_iattr *a = nullptr;
  ASSERT_EQ(kova_next_inode(incrP, 0, &a), 0);
  ASSERT_NE(a, nullptr);
  kova_close_inodescan(incrP);
  FsSnapId sent;
  decodeFsSnapId(s.m.since, &sent);
  EXPECT_EQ(sent.magic, kFsSnapIdMagic);
  EXPECT_EQ(sent.snapId, 7u);
  // A full scan sends no base.
  ASSERT_EQ(kova_next_inode(s.scanP, 0, &a), 0);
  decodeFsSnapId(s.m.since, &sent);
  EXPECT_NE(sent.magic, kFsSnapIdMagic);

  struct Case
  {
    const char *what;
    std::function<void(FsSnapId &)> edit;
  } cases[] = {
      {"no identity", [](FsSnapId &id) { id.magic = 0; }},
      {"the active file system", [](FsSnapId &id) { id.snapId = 0; }},
      {"a snapshot id out of range", [](FsSnapId &id) { id.snapId = 0x80000000u; }},
      {"another file system", [](FsSnapId &id) { id.sgUid[3] ^= 1; }},
  };
  const int asked = count(GET_INODE_BLOCK);
  for (const Case &c : cases)
  {
    FsSnapId bad = base;
    c.edit(bad);
    encodeFsSnapId(bad, since.bytes);
    errno = 0;
    EXPECT_EQ(kova_open_inodescan(s.fsP, &since, nullptr), nullptr) << c.what;
    EXPECT_EQ(errno, EINVAL) << c.what;
  }
  EXPECT_EQ(count(GET_INODE_BLOCK), asked);
  EXPECT_EQ(kova_get_fssnapid_from_fssnaphandle(nullptr, &since), -1);
  EXPECT_EQ(kova_get_fssnapid_from_fssnaphandle(s.fsP, nullptr), -1);
}

// One entry record as the module writes it, its length as given.
std::string entry(const std::string &name, uint32_t ino, uint16_t type, int lenEdit = 0, uint32_t version = 1)
{
  kova_idirent d = {};
  d.d_version = version;
  d.d_reclen = static_cast<uint16_t>(idirentLength(static_cast<int>(name.size())) + lenEdit);
  d.d_file_type = type;
  d.d_ino = ino;
  memcpy(d.d_name, name.data(), name.size());
  return std::string(reinterpret_cast<const char *>(&d), static_cast<size_t>(idirentLength(static_cast<int>(name.size()))));
}

struct Dir
{
  std::vector<std::string> blocks;  // the bytes of each listing call
  std::vector<uint32_t> listedInodes;  // the inode each listing call named
  uint32_t mode = S_IFDIR | 0755;
  bool keepPos = false;
  int countEdit = 0;
  kova_fssnap_handle_t *fsP = nullptr;
  kova_ifile_t *fileP = nullptr;
  Dir()
  {
    install();
    module.fattr = [this, base = module.fattr](int cmd, void *dataP) {
      auto *f = static_cast<kova_ifile *>(dataP);
      if (cmd == KOVA_IOPEN)
      {
        f->gen = 9;
        f->mode = mode;
        return 0;
      }
      if (cmd != GET_DIR_BLOCK)
        return base(cmd, dataP);
      listedInodes.push_back(f->ino);
      const size_t k = f->dirPos;
      if (k >= blocks.size())
        return 0;
      memcpy(at<char>(f->outBufP), blocks[k].data(), blocks[k].size());
      f->bytesUsed = blocks[k].size();
      f->count = blocks[k].empty() ? 0 : 1 + countEdit;
      if (!keepPos)
        f->dirPos = k + 1;
      return 0;
    };
    fsP = kova_get_fssnaphandle_by_path("/tmp");
  }
  ~Dir()
  {
    if (fileP != nullptr)
      kova_iclose(fileP);
    kova_free_fssnaphandle(fsP);
  }
  // The names listed until the end or a failure ("!" and the error).
  std::vector<std::string> all()
  {
    fileP = kova_iopen(fsP, 7, 0, nullptr, nullptr);
    if (fileP == nullptr)
      return {"open!" + std::to_string(errno)};
    std::vector<std::string> got;
    for (;;)
    {
      const kova_idirent *e = nullptr;
      if (kova_ireaddir(fileP, &e) != 0)
        return got.push_back("!" + std::to_string(errno)), got;
      if (e == nullptr)
        return got;
      got.push_back(e->d_name);
    }
  }
};

TEST(KovaCalls, DirectoryEntriesAreCheckedBeforeTheyAreHandedOut)
{
  const std::string name255(255, 'x');
  struct Case
  {
    const char *what;
    std::vector<std::string> blocks;
    std::vector<std::string> expected;
  } cases[] = {
      {"two blocks", {entry("a", 10, 8) + entry("bb", 11, 4), entry(name255, 12, 8)}, {"a", "bb", name255}},
      {"empty directory", {}, {}},
      {"length not a multiple of 4", {entry("a", 10, 8, 1)}, {"!5"}},
      {"length beyond the block", {entry("a", 10, 8, 4)}, {"!5"}},
      {"length too short", {entry("a", 10, 8, -12)}, {"!5"}},
      {"another version", {entry("a", 10, 8, 0, 2)}, {"!5"}},
      {"a truncated record", {entry("abc", 10, 8).substr(0, 18)}, {"!5"}},
      {"a name without its end", {entry("abcd", 10, 8).substr(0, 20) + std::string(4, 'z')}, {"!5"}},
  };
  for (const Case &c : cases)
  {
    Dir d;
    d.blocks = c.blocks;
    EXPECT_EQ(d.all(), c.expected) << c.what;
  }
  Dir stuck;
  stuck.blocks = {entry("a", 10, 8)};
  stuck.keepPos = true;
  EXPECT_EQ(stuck.all(), (std::vector<std::string>{"!5"}));
  Dir file;
  file.mode = S_IFREG | 0644;
  EXPECT_EQ(file.all(), std::vector<std::string>{"!" + std::to_string(ENOTDIR)});
  // A snapshot's root is opened by its own number; its listing names the
  // root directory.
  Dir snapRoot;
  snapRoot.blocks = {entry(".", 3, 4)};
  snapRoot.fileP = kova_iopen(snapRoot.fsP, 0xFFFF0005u, 0, nullptr, nullptr);
  ASSERT_NE(snapRoot.fileP, nullptr);
  const kova_idirent *e = nullptr;
  ASSERT_EQ(kova_ireaddir(snapRoot.fileP, &e), 0);
  ASSERT_NE(e, nullptr);
  ASSERT_FALSE(snapRoot.listedInodes.empty());
  EXPECT_EQ(snapRoot.listedInodes[0], 3u);
  // Opens by inode are for reading only.
  Dir create;
  kova_iattr a = record(7);
  EXPECT_EQ(kova_iopen(create.fsP, 7, 0, &a, nullptr), nullptr);
  EXPECT_EQ(errno, ENOTSUP);
}

TEST(KovaCalls, HandlesCheckTheIdentityAndFindTheMountPath)
{
  install();
  // A record that is no handle.
  module.fattr = [](int cmd, void *dataP) {
    if (cmd == KOVA_OPEN_FSSNAPHANDLE)
      static_cast<kova_fssnap_handle *>(dataP)->id[0] = 0x12;
    return 0;
  };
  EXPECT_EQ(kova_get_fssnaphandle_by_path("/tmp"), nullptr);
  EXPECT_EQ(errno, EIO);
  // By name: a device path longer than the buffer offered.
  install();
  module.fsattr = [](int cmd, kova_fssnap_handle *h) {
    FsSnapId id = {};
    id.magic = kFsSnapIdMagic;
    encodeFsSnapId(id, h->id);
    if (cmd == PATH_VIA_HANDLE)
      h->pathLen = 99999;
    return 0;
  };
  EXPECT_EQ(kova_get_fssnaphandle_by_name("fs1", nullptr), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
  // A device with no mount here.
  module.fsattr = [](int cmd, kova_fssnap_handle *h) {
    FsSnapId id = {};
    id.magic = kFsSnapIdMagic;
    encodeFsSnapId(id, h->id);
    if (cmd == PATH_VIA_HANDLE)
      strcpy(at<char>(h->pathP), "/dev/no-such-fs-here");
    return 0;
  };
  EXPECT_EQ(kova_get_fssnaphandle_by_name("no-such-fs-here", nullptr), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(kova_get_fssnaphandle_by_name("", nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

// The snapshot directory's name: asked by the handle, its length checked
// against the caller's buffer; an empty one is refused.
TEST(KovaCalls, TheSnapshotDirectoryNameFitsTheCallersBuffer)
{
  install();
  std::string answer = ".snapshots";
  module.fsattr = [&answer](int cmd, kova_fssnap_handle *h) {
    if (cmd != SNAPDIR_VIA_HANDLE || h->magic != kFsSnapHandleMagic || h->snapNameP == 0)
      return fail(EINVAL);
    // The module writes what fits the length offered, as its copy-out does.
    memcpy(at<char>(h->snapNameP), answer.data(), std::min<size_t>(answer.size(), h->snapNameLen));
    return 0;
  };
  kova_fssnap_handle_t *fsP = kova_get_fssnaphandle_by_path("/tmp");
  ASSERT_NE(fsP, nullptr);
  char buf[1024];
  ASSERT_EQ(kova_get_snapdirname(fsP, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, ".snapshots");
  EXPECT_EQ(kova_get_snapdirname(fsP, buf, 10), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(kova_get_snapdirname(fsP, buf, 11), 0);
  // A name that fills every byte offered still ends within the buffer.
  answer = std::string(2000, 'x');
  ASSERT_EQ(kova_get_snapdirname(fsP, buf, sizeof buf), 0);
  EXPECT_EQ(strlen(buf), 1023u);
  answer = "";
  EXPECT_EQ(kova_get_snapdirname(fsP, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(kova_get_snapdirname(nullptr, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EINVAL);
  kova_free_fssnaphandle(fsP);
}

TEST(KovaCalls, PoolCallsCheckCountsAndNames)
{
  install();
  int32_t answerCount = 2;
  std::string answerName = "data";
  module.fattr = [&](int cmd, void *dataP) {
    auto *a = static_cast<cxiStatFsPoolArgs_t *>(dataP);
    if (cmd == KOVA_STATFSPOOL)
    {
      if (a->count <= 0)
        a->count = answerCount;
      else
      {
        kova_statfspool_rec r = {};
        r.poolId = 65537;
        memcpy(at<char>(a->bufP), &r, sizeof r);
        a->count = answerCount;
        a->poolId = -1;
      }
      return 0;
    }
    if (cmd == KOVA_GETPOOLNAME)
    {
      memcpy(at<char>(a->bufP), answerName.data(), std::min<size_t>(answerName.size() + 1, a->bufLen));
      return 0;
    }
    return fail(EINVAL);
  };
  int n = 0;
  ASSERT_EQ(kova_statfspool("/tmp", nullptr, 0, &n, nullptr), 0);
  EXPECT_EQ(n, 2);
  kova_statfspool_rec recs[2];
  int cursor = 0;
  answerCount = 1;
  n = 2;
  ASSERT_EQ(kova_statfspool("/tmp", &cursor, 0, &n, recs), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(cursor, -1);
  EXPECT_EQ(recs[0].poolId, 65537);
  // More records than asked for, a negative count: the module's fault.
  answerCount = 3;
  n = 2;
  cursor = 0;
  EXPECT_EQ(kova_statfspool("/tmp", &cursor, 0, &n, recs), -1);
  EXPECT_EQ(errno, EIO);
  answerCount = -1;
  EXPECT_EQ(kova_statfspool("/tmp", nullptr, 0, &n, nullptr), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(kova_statfspool("/tmp", nullptr, 1, &n, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  char name[256];
  ASSERT_EQ(kova_getpoolname("/tmp", 65537, name, sizeof name), 0);
  EXPECT_STREQ(name, "data");
  EXPECT_EQ(kova_getpoolname("/tmp", 65537, name, 4), -1);
  EXPECT_EQ(errno, ENOSPC);
  answerName = std::string(300, 'p');  // never ended within the buffer
  EXPECT_EQ(kova_getpoolname("/tmp", 65537, name, sizeof name), -1);
  EXPECT_EQ(errno, EIO);
}

}  // namespace
