// The directory and file-inode log records: registration, decoding of
// their fields, and the replay of each kind against a recording stand-in
// of the recovery log's buffers.
#include "qx/fs/DirRecovery.h"

#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "qx/classes/basic/Checksum.h"
#include "qx/fs/Direct.h"
#include "qx/fs/Inode.h"
#include "qx/stripe/StripeGroupDesc.h"

namespace {

// Field bytes as the recovery log lays them out.
struct Enc
{
  std::string b;
  int daSize = 6;
  Enc &r(const RepDiskAddr &a)
  {
    char buf[64];
    int n = a.exportDA(buf, sizeof buf, daSize);
    b.append(buf, n);
    return *this;
  }
  Enc &be(uint64_t v, int n)
  {
    for (int i = n - 1; i >= 0; i--)
      b.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Enc &g(uint32_t raw)
  {
    b.append(reinterpret_cast<const char *>(&raw), 4);
    return *this;
  }
  Enc &v(const std::string &bytes)
  {
    be(bytes.size(), 2);
    b += bytes;
    return *this;
  }
};

RepDiskAddr addrOf(uint32_t disk, uint64_t sector, int replicas = 1)
{
  RepDiskAddr a;
  a.nValidDiskAddrs = static_cast<uint8_t>(replicas);
  for (int i = 0; i < replicas; i++)
    a.da[i] = DiskAddr96(disk + i, sector);
  return a;
}

// The recovery log's buffers: one per address, read from a "disk" map,
// with what the replay asked of them.
struct FakeLog
{
  std::map<uint64_t, std::vector<char>> disk;  // by first replica's sector
  std::map<uint64_t, uint64_t> doneLsn;
  int sectorSize = 512;
  int reads = 0, dirty = 0;
  std::vector<uint32_t> inodes;

  static uint64_t key(const RepDiskAddr &a) { return a.extract(0).sectorLow.get(); }
  DirReplayServices services()
  {
    DirReplayServices s;
    s.ctx = this;
    s.getDoneLsn = [](void *c, const RepDiskAddr &a) {
      auto *f = static_cast<FakeLog *>(c);
      return f->doneLsn.count(key(a)) ? f->doneLsn[key(a)] : uint64_t(0);
    };
    s.getData = [](void *c, const RepDiskAddr &a, int sectors, DirReadKind, uint32_t, const RepDiskAddr *, char **dataPP,
                   int *lenP) -> Errno {
      auto *f = static_cast<FakeLog *>(c);
      f->reads++;
      std::vector<char> &buf = f->disk[key(a)];
      if (buf.size() < static_cast<size_t>(sectors) * f->sectorSize)
        buf.resize(static_cast<size_t>(sectors) * f->sectorSize);
      *dataPP = buf.data();
      *lenP = static_cast<int>(buf.size());
      return E_OK;
    };
    s.makeBufDirty = [](void *c, char *) { static_cast<FakeLog *>(c)->dirty++; };
    s.addInode = [](void *c, uint32_t inode, const RepDiskAddr &) -> Errno {
      static_cast<FakeLog *>(c)->inodes.push_back(inode);
      return E_OK;
    };
    return s;
  }
};

struct Fs
{
  StripeGroupDesc desc;
  DirLayout dl;
  DirReplayFs fs;
  Fs(int blockSize = 4096, int subblock = 512, bool wide = false)
  {
    desc.metadataAtomicSectorSize = 512;
    desc.subblockSize = subblock;
    desc.dirAlignmentShift = 4;
    desc.diskAddrSize = wide ? 12 : 6;
    dl.init(&desc, blockSize / subblock);
    fs = DirReplayFs{&dl, DirFmtTypeCodes, subblock, 512, desc.diskAddrSize,
                     (512 - (wide ? 128 : 104)) / desc.diskAddrSize, 0, nullptr};
  }
};

TEST(DirBlockReplayTest, RegistersElevenRecordTypes)
{
  struct Want
  {
    int type;
    const char *name, *layout;
    DirReplayRoutine routine;
    int flags;
  } want[] = {
      {17, "dir entry insert inum32", "r24r222ggv", DirRoutineEntry, 5},
      {46, "dir entry insert inum64", "r28r222gggv", DirRoutineEntry, 5},
      {18, "dir entry delete", "r24r22", DirRoutineEntry, 5},
      {19, "file create", "r2iv", DirRoutineFileInode, 5},
      {20, "file nlink change", "r282", DirRoutineFileInode, 5},
      {42, "snap file nlink change", "r28244444", DirRoutineFileInode, 5},
      {21, "dir create", "r2iv", DirRoutineFileInode, 5},
      {22, "symlink create", "r2iv", DirRoutineFileInode, 5},
      {24, "mknod create", "r2iv", DirRoutineFileInode, 5},
      {27, "file destroy", "r28g", DirRoutineFileInode, 1},
      {47, "dir init", "r24g4r", DirRoutineDirInit, 5},
  };
  int n = 0;
  for (const DirLogFormat &f : DirLogFormats)
    n += dirLogFormat(f.type) == &f;
  EXPECT_EQ(n, 11);
  for (const Want &w : want)
  {
    const DirLogFormat *f = dirLogFormat(w.type);
    ASSERT_NE(f, nullptr) << w.type;
    EXPECT_STREQ(f->name, w.name);
    EXPECT_STREQ(f->layout, w.layout);
    EXPECT_EQ(f->routine, w.routine);
    EXPECT_EQ(f->flags, w.flags);
  }
}

// The record an insert logs, from the live entry: the name padded with a
// NUL to an even length, as the writer logs it.
std::string insertRecord(const Direct &live, const RepDiskAddr &blk, const RepDiskAddr &ino, DirEntryRef ref, int rest,
                         const std::string &name)
{
  int off = live.dlP->refToOffset(ref);
  uint32_t w0, gen;
  memcpy(&w0, live.dataP + off, 4);
  uint32_t g16 = HostToBe32(live.u16At(off + 4));
  gen = g16;
  std::string logged = name;
  logged.resize((name.size() + 1) & ~size_t(1), '\0');
  Enc e;
  e.r(blk).be(8, 2).be(77, 4).r(ino).be(ref, 2).be(rest, 2).be(live.dhP->hashTreeLevel, 2).g(w0).g(gen).v(logged);
  return e.b;
}

TEST(DirBlockReplayTest, InsertReplayedTwiceMatchesTheLiveBlock)
{
  Fs f;
  FakeLog log;
  RepDiskAddr blk = addrOf(1, 100, 2), ino = addrOf(1, 7, 2);
  // The live block before and after one insert; the log's copy is the
  // block as it was on disk before.
  std::vector<char> live(4096);
  Direct d;
  ASSERT_EQ(d.dinitContig(&f.dl, nullptr, FileUID(), 0, live.data(), 4096, 0, 0), E_OK);
  FileUID parent;
  parent.inodeNum = 3;
  d.dmkdir(4096, parent);
  for (const char *n : {"a", "bb", "ccc-ccc"})
  {
    DirEntryRef r;
    int el, rest;
    int64_t ov;
    ASSERT_EQ(d.dreserve(n, foldName(n), &r, &el, &rest, &ov), E_OK);
    FileUID u;
    u.inodeNum = 50;
    ASSERT_EQ(d.dinsert(n, foldName(n), u, 0x8000, 0, r, rest), E_OK);
  }
  log.disk[100] = live;

  for (std::string name : {std::string("odd"), std::string(255, 'N'), std::string("even")})
  {
    std::vector<char> stale = log.disk[100];
    DirEntryRef ref;
    int elen, rest;
    int64_t ov;
    ASSERT_EQ(d.dreserve(name.c_str(), foldName(name.c_str()), &ref, &elen, &rest, &ov), E_OK);
    FileUID u;
    u.inodeNum = 0x0ABCDEF;
    u.gen = Be32(0x00120034);
    ASSERT_EQ(d.dinsert(name.c_str(), foldName(name.c_str()), u, 0x4000, 1, ref, rest), E_OK);
    std::string bytes = insertRecord(d, blk, ino, ref, rest, name);
    // A 255-byte name is logged as 256 bytes, its NUL included.
    int vlen = LoadBe16(bytes.data() + bytes.size() - ((name.size() + 1) & ~size_t(1)) - 2);
    EXPECT_EQ(vlen, static_cast<int>((name.size() + 1) & ~size_t(1)));

    DirLogRecord rec;
    ASSERT_EQ(rec.decode(DirEntryInsertLogRecInum32, bytes.data(), static_cast<int>(bytes.size()), 6, 0), E_OK);
    EXPECT_EQ(rec.name, name);
    DirReplayServices svc = log.services();
    int reads = log.reads;
    ASSERT_EQ(dirReplayEntry(f.fs, svc, rec, 10, 1), E_OK);
    EXPECT_EQ(log.reads, reads);  // pass 1 only reads the record
    ASSERT_EQ(dirReplayEntry(f.fs, svc, rec, 10, 2), E_OK);
    std::vector<char> once = log.disk[100];
    ASSERT_EQ(dirReplayEntry(f.fs, svc, rec, 10, 2), E_OK);
    EXPECT_EQ(once, log.disk[100]);  // twice writes the same bytes
    ASSERT_EQ(dirBlockFlushHook(f.fs, 0, log.disk[100].data(), 4096, E_OK), E_OK);
    // The live block after the same rebuild is the replayed block.
    std::vector<char> rebuilt = live;
    Direct lv;
    ASSERT_EQ(lv.dinitContig(&f.dl, nullptr, FileUID(), 0, rebuilt.data(), 4096, 0, 0), E_OK);
    ASSERT_EQ(lv.drebuild(), E_OK);
    EXPECT_EQ(rebuilt, log.disk[100]) << name.size();
    EXPECT_EQ(log.inodes.back(), 77u);
    // The next round starts from this state, on disk and live.
    live = rebuilt;
    log.disk[100] = rebuilt;
    (void)stale;
  }
}

TEST(DirBlockReplayTest, DeleteReplayAndRebuild)
{
  Fs f;
  FakeLog log;
  RepDiskAddr blk = addrOf(1, 200), ino = addrOf(1, 7);
  std::vector<char> live(4096);
  Direct d;
  ASSERT_EQ(d.dinitContig(&f.dl, nullptr, FileUID(), 0, live.data(), 4096, 0, 0), E_OK);
  FileUID parent;
  parent.inodeNum = 3;
  d.dmkdir(4096, parent);
  for (const char *n : {"x1", "x2", "x3"})
  {
    DirEntryRef r;
    int el, rest;
    int64_t ov;
    ASSERT_EQ(d.dreserve(n, foldName(n), &r, &el, &rest, &ov), E_OK);
    FileUID u;
    u.inodeNum = 60;
    ASSERT_EQ(d.dinsert(n, foldName(n), u, 0x8000, 0, r, rest), E_OK);
  }
  log.disk[200] = live;
  DirEntryRef start;
  int elen, merged;
  ASSERT_EQ(d.dquery("x2", foldName("x2"), nullptr, &start, &elen, &merged, nullptr), E_OK);
  ASSERT_EQ(d.ddelete("x2", foldName("x2"), start, merged), E_OK);
  Enc e;
  e.r(blk).be(8, 2).be(77, 4).r(ino).be(start, 2).be(merged, 2);
  DirLogRecord rec;
  ASSERT_EQ(rec.decode(DirEntryDeleteLogRec, e.b.data(), static_cast<int>(e.b.size()), 6, 0), E_OK);
  DirReplayServices svc = log.services();
  ASSERT_EQ(dirReplayEntry(f.fs, svc, rec, 5, 2), E_OK);
  ASSERT_EQ(dirReplayEntry(f.fs, svc, rec, 5, 2), E_OK);
  EXPECT_TRUE(log.inodes.empty());  // single replicas: nothing to add
  ASSERT_EQ(dirBlockFlushHook(f.fs, 0, log.disk[200].data(), 4096, E_OK), E_OK);
  Direct r;
  ASSERT_EQ(r.dinitContig(&f.dl, nullptr, FileUID(), 0, log.disk[200].data(), 4096, 0, 0), E_OK);
  EXPECT_EQ(r.check(), 0);
  int stop;
  EXPECT_LT(r.search("x2", r.hashInternal(foldName("x2")), &stop, nullptr), 0);
  EXPECT_GE(r.search("x3", r.hashInternal(foldName("x3")), &stop, nullptr), 0);
  // An update-done record at or after the LSN: skipped.
  log.doneLsn[200] = 5;
  int reads = log.reads;
  ASSERT_EQ(dirReplayEntry(f.fs, svc, rec, 5, 2), E_OK);
  EXPECT_EQ(log.reads, reads);
}

TEST(DirBlockReplayTest, BadRecordsAreRefused)
{
  Fs f;
  FakeLog log;
  DirReplayServices svc = log.services();
  RepDiskAddr ino = addrOf(1, 7);
  RepDiskAddr broken;
  broken.setBroken();
  // A broken block address: 214 already in pass 1.
  Enc e;
  e.r(broken).be(8, 2).be(77, 4).r(ino).be(64, 2).be(32, 2);
  DirLogRecord rec;
  ASSERT_EQ(rec.decode(DirEntryDeleteLogRec, e.b.data(), static_cast<int>(e.b.size()), 6, 0), E_OK);
  EXPECT_EQ(dirReplayEntry(f.fs, svc, rec, 1, 1), E_VALIDATE);
  EXPECT_EQ(dirReplayEntry(f.fs, svc, rec, 1, 2), E_VALIDATE);
  RepDiskAddr none;
  Enc n;
  n.r(none).be(8, 2).be(77, 4).r(ino).be(64, 2).be(32, 2);
  ASSERT_EQ(rec.decode(DirEntryDeleteLogRec, n.b.data(), static_cast<int>(n.b.size()), 6, 0), E_OK);
  EXPECT_EQ(dirReplayEntry(f.fs, svc, rec, 1, 1), E_VALIDATE);

  struct Case
  {
    const char *what;
    int type;
    std::string bytes;
  };
  RepDiskAddr blk = addrOf(1, 300);
  auto insert = [&](const std::string &name, int rest, int start = 64) {
    Enc x;
    x.r(blk).be(8, 2).be(77, 4).r(ino).be(start, 2).be(rest, 2).be(0, 2).g(HostToBe32(0x20000005)).g(0).v(name);
    return x.b;
  };
  std::vector<Case> decodeCases = {
      {"name over 255 bytes", 17, insert(std::string(256, 'n'), 0)},
      {"empty name", 17, insert(std::string("\0\0", 2), 0)},
      {"short record", 18, Enc().r(blk).be(8, 2).b},
      {"trailing bytes", 18, Enc().r(blk).be(8, 2).be(77, 4).r(ino).be(64, 2).be(32, 2).be(0, 1).b},
      {"name longer than the record", 17, insert("abc", 0).substr(0, insert("abc", 0).size() - 1)},
      {"unknown type", 23, insert("abc", 0)},
  };
  for (const Case &c : decodeCases)
    EXPECT_EQ(rec.decode(c.type, c.bytes.data(), static_cast<int>(c.bytes.size()), 6, 0), E_INVAL) << c.what;

  // Well-formed records whose contents do not fit the block.
  log.disk[300] = std::vector<char>(4096);
  Direct d;
  ASSERT_EQ(d.dinitContig(&f.dl, nullptr, FileUID(), 0, log.disk[300].data(), 4096, 0, 0), E_OK);
  d.dmkdir(4096, FileUID());
  std::vector<Case> applyCases = {
      {"rest below 8 bytes", 17, insert("abc", 4)},
      {"rest beyond the sector", 17, insert("abc", 512)},
      {"start in the header", 17, insert("abc", 0, 1)},
      {"start at the table", 17, insert("abc", 0, 248)},
      {"delete across a sector", 18, Enc().r(blk).be(8, 2).be(77, 4).r(ino).be(30, 2).be(64, 2).b},
  };
  for (const Case &c : applyCases)
  {
    ASSERT_EQ(rec.decode(c.type, c.bytes.data(), static_cast<int>(c.bytes.size()), 6, 0), E_OK) << c.what;
    EXPECT_EQ(dirReplayEntry(f.fs, svc, rec, 1, 2), E_INVAL) << c.what;
  }
  // A damaged block header: 214.
  log.disk[300][0] = 0;
  ASSERT_EQ(rec.decode(17, insert("abc", 0).data(), static_cast<int>(insert("abc", 0).size()), 6, 0), E_OK);
  EXPECT_EQ(dirReplayEntry(f.fs, svc, rec, 1, 2), E_VALIDATE);
}

TEST(DirBlockReplayTest, DirInitFormatsAFirstBlock)
{
  Fs f(4096, 512);
  FakeLog log;
  DirReplayServices svc = log.services();
  EXPECT_EQ(dirFirstBlockSize(&f.dl, 512), 512);
  RepDiskAddr blk = addrOf(1, 400, 2), ino = addrOf(1, 9, 2);
  Enc e;
  e.r(blk).be(1, 2).be(3, 4).g(HostToBe32(0x00010007)).be(1234, 4).r(ino);
  DirLogRecord rec;
  ASSERT_EQ(rec.decode(DirInitLogRec, e.b.data(), static_cast<int>(e.b.size()), 6, 0), E_OK);
  log.disk[400] = std::vector<char>(512, 0x5A);
  ASSERT_EQ(dirReplayInit(f.fs, svc, rec, 3, 2), E_OK);
  Direct d;
  ASSERT_EQ(d.dinitContig(&f.dl, nullptr, FileUID(), 0, log.disk[400].data(), 512, 1, 0), E_OK);
  EXPECT_EQ(d.blockBytes(), 512);
  EXPECT_EQ(d.check(), 0);
  EXPECT_EQ(d.dhP->nEntries.get(), 1);
  FileUID u;
  uint32_t mode;
  int64_t ov;
  ASSERT_EQ(d.dsearch("..", foldName(".."), &u, &mode, &ov, nullptr, 0), E_OK);
  EXPECT_EQ(u.inodeNum, 3);
  EXPECT_EQ(u.gen.get(), 7u);
  EXPECT_EQ(log.inodes, std::vector<uint32_t>{1234});
}

// An inode image with a version, as the tests' disk holds it.
std::vector<char> inodeImage(uint64_t version, int nlink)
{
  std::vector<char> ino(512, 0);
  StoreBe64(ino.data(), version);
  ino[8] = 1 | (1 << 3);  // user file, direct
  StoreBe16(ino.data() + 84, static_cast<uint16_t>(nlink));
  StoreBe32(ino.data() + 12, CalcChecksum(ino.data(), 512, 12));
  return ino;
}

TEST(DirBlockReplayTest, InodeVersionRule)
{
  Fs f;
  RepDiskAddr ia = addrOf(1, 500);
  Enc e;
  e.r(ia).be(1, 2).be(10, 8).be(4, 2);
  DirLogRecord rec;
  ASSERT_EQ(rec.decode(FileNlinkLogRec, e.b.data(), static_cast<int>(e.b.size()), 6, 0), E_OK);
  struct Case
  {
    uint64_t onDisk;
    Errno want;
    int nlink;  // afterwards
    int dirty;
  } cases[] = {{11, E_OK, 2, 0}, {10, E_OK, 2, 1}, {9, E_OK, 4, 1}, {7, E_DIR_REPLAY_VERSION, 2, 0}};
  for (const Case &c : cases)
  {
    FakeLog log;
    DirReplayServices svc = log.services();
    log.disk[500] = inodeImage(c.onDisk, 2);
    std::vector<char> before = log.disk[500];
    EXPECT_EQ(dirReplayFileInode(f.fs, svc, rec, 8, 2), c.want) << c.onDisk;
    EXPECT_EQ(LoadBe16(log.disk[500].data() + 84), c.nlink) << c.onDisk;
    EXPECT_EQ(log.dirty, c.dirty) << c.onDisk;
    if (c.nlink == 4)
    {
      EXPECT_EQ(LoadBe64(log.disk[500].data()), 10u);
      EXPECT_EQ(LoadBe32(log.disk[500].data() + 12), CalcChecksum(log.disk[500].data(), 512, 12));
      EXPECT_EQ(Inode::validateInode(log.disk[500].data(), reinterpret_cast<void *>(intptr_t(512))), E_OK);
    }
    else
      EXPECT_EQ(before, log.disk[500]) << c.onDisk;
  }
}

TEST(DirBlockReplayTest, CreatesDestroyAndSnapshotNlink)
{
  Fs f;
  RepDiskAddr ia = addrOf(1, 600);
  std::string header(104, '\0');
  StoreBe64(&header[0], 5);
  header[8] = 1 | (1 << 3);
  header[39] = 2;  // maxDataReplicas
  StoreBe32(&header[68], 0x41ED);
  // mknod: the device number must be 4 bytes.
  {
    FakeLog log;
    DirReplayServices svc = log.services();
    log.disk[600] = inodeImage(4, 0);
    std::string h = header;
    h[8] = 1;  // no address slots
    Enc e;
    e.r(ia).be(1, 2);
    e.b += h;
    e.v("abc");
    DirLogRecord rec;
    ASSERT_EQ(rec.decode(MknodCreateLogRec, e.b.data(), static_cast<int>(e.b.size()), 6, 0), E_OK);
    std::vector<char> before = log.disk[600];
    EXPECT_EQ(dirReplayFileInode(f.fs, svc, rec, 1, 2), E_INVAL);
    EXPECT_EQ(before, log.disk[600]);
    Enc ok;
    ok.r(ia).be(1, 2);
    ok.b += h;
    ok.v(std::string("\x01\x02\x03\x04", 4));
    ASSERT_EQ(rec.decode(MknodCreateLogRec, ok.b.data(), static_cast<int>(ok.b.size()), 6, 0), E_OK);
    ASSERT_EQ(dirReplayFileInode(f.fs, svc, rec, 1, 2), E_OK);
    EXPECT_EQ(LoadBe32(log.disk[600].data() + 104), 0x01020304u);
    EXPECT_EQ(LoadBe32(log.disk[600].data() + 12), CalcChecksum(log.disk[600].data(), 512, 12));
  }
  // dir create: the first block's address in the first slot, every other
  // slot null.
  {
    FakeLog log;
    DirReplayServices svc = log.services();
    log.disk[600] = inodeImage(4, 0);
    RepDiskAddr first = addrOf(2, 4096, 2);
    char da[64];
    int n = first.exportDA(da, sizeof da, 6);
    Enc e;
    e.r(ia).be(1, 2);
    e.b += header;
    e.v(std::string(da, n));
    DirLogRecord rec;
    ASSERT_EQ(rec.decode(DirCreateLogRec, e.b.data(), static_cast<int>(e.b.size()), 6, 0), E_OK);
    ASSERT_EQ(dirReplayFileInode(f.fs, svc, rec, 1, 2), E_OK);
    const char *ip = log.disk[600].data();
    EXPECT_EQ(LoadBe64(ip), 5u);
    EXPECT_EQ(LoadBe16(ip + 104), 2u);  // replica 0: disk 2
    EXPECT_EQ(LoadBe16(ip + 110), 3u);  // replica 1: disk 3
    EXPECT_EQ(static_cast<unsigned char>(ip[116]), 0xFF);  // next slot null
    EXPECT_EQ(LoadBe32(ip + 12), CalcChecksum(ip, 512, 12));
  }
  // destroy: cleared, version and generation set, slots null.
  {
    FakeLog log;
    DirReplayServices svc = log.services();
    log.disk[600] = inodeImage(8, 3);
    Enc e;
    e.r(ia).be(1, 2).be(9, 8).g(HostToBe32(0x00020001));
    DirLogRecord rec;
    ASSERT_EQ(rec.decode(FileDestroyLogRec, e.b.data(), static_cast<int>(e.b.size()), 6, 0), E_OK);
    ASSERT_EQ(dirReplayFileInode(f.fs, svc, rec, 1, 2), E_OK);
    const char *ip = log.disk[600].data();
    EXPECT_EQ(LoadBe64(ip), 9u);
    EXPECT_EQ(ip[8], 0);
    EXPECT_EQ(LoadBe32(ip + 64), 0x00020001u);
    EXPECT_EQ(LoadBe16(ip + 84), 0u);
    EXPECT_EQ(static_cast<unsigned char>(ip[104]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(ip[104 + 68 * 6 - 1]), 0xFF);
  }
  // snapshot nlink: times normalised.
  {
    FakeLog log;
    DirReplayServices svc = log.services();
    log.disk[600] = inodeImage(1, 1);
    Enc e;
    e.r(ia).be(1, 2).be(2, 8).be(5, 2).be(100, 4).be(1500000000, 4).be(200, 4).be(7, 4).be(3, 4);
    DirLogRecord rec;
    ASSERT_EQ(rec.decode(SnapFileNlinkLogRec, e.b.data(), static_cast<int>(e.b.size()), 6, 0), E_OK);
    ASSERT_EQ(dirReplayFileInode(f.fs, svc, rec, 1, 2), E_OK);
    const char *ip = log.disk[600].data();
    EXPECT_EQ(LoadBe16(ip + 84), 5u);
    EXPECT_EQ(LoadBe32(ip + 48), 101u);
    EXPECT_EQ(LoadBe32(ip + 52), 500000000u);
    EXPECT_EQ(LoadBe32(ip + 56), 200u);
    EXPECT_EQ(LoadBe32(ip + 88), 3u);
  }
}

TEST(DirBlockReplayTest, FlushHookRebuildsOrReportsDamage)
{
  Fs f;
  std::vector<char> blk(4096);
  Direct d;
  ASSERT_EQ(d.dinitContig(&f.dl, nullptr, FileUID(), 0, blk.data(), 4096, 0, 0), E_OK);
  FileUID p;
  p.inodeNum = 3;
  d.dmkdir(4096, p);
  // Stale lists after a replay form: rebuilt before the write.
  ASSERT_EQ(d.dinsert(static_cast<DirEntryRef>(f.dl.offsetToRef(1024)), 496, 0, "late", p, 0x8000, 0), E_OK);
  EXPECT_NE(d.check(), 0);
  EXPECT_EQ(dirBlockFlushHook(f.fs, 1, blk.data(), 4096, 217), 217);
  ASSERT_EQ(dirBlockFlushHook(f.fs, 0, blk.data(), 4096, E_OK), E_OK);
  EXPECT_EQ(d.check(), 0);
  // A damaged area: 234, the block is still written by the log.
  blk[1024 + 15] = 9;
  EXPECT_EQ(dirBlockFlushHook(f.fs, 0, blk.data(), 4096, E_OK), E_DIR_REPLAY_DAMAGED);
  blk[0] = 0;
  EXPECT_EQ(dirBlockFlushHook(f.fs, 0, blk.data(), 4096, E_OK), E_VALIDATE);
}

}  // namespace
