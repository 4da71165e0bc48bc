// The directory and file-inode log records: their table, the name of an
// insert, and the replay of each kind against a recording stand-in of the
// recovery log's buffers (the records as the log's reader hands them
// over; dirlog_test writes and replays them through the log itself).
#include "qx/fs/DirRecovery.h"

#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "qx/classes/basic/Checksum.h"
#include "qx/fs/Direct.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/inodcksm.h"
#include "qx/fs/tests/errLogCapture.h"
#include "qx/stripe/StripeGroupDesc.h"

namespace {

RepDiskAddr addrOf(uint32_t disk, uint64_t sector, int replicas = 1)
{
  RepDiskAddr a;
  a.nValidDiskAddrs = static_cast<uint8_t>(replicas);
  for (int i = 0; i < replicas; i++)
    a.da[i] = DiskAddr96(disk + i, sector);
  return a;
}

// Records as the log's reader fills them.
DirLogRecord entryRecord(int type, const RepDiskAddr &blk, const RepDiskAddr &ino, int start, int rest)
{
  DirLogRecord r;
  r.type = type;
  r.addr = blk;
  r.sectors = 8;
  r.dirInode = 77;
  r.inodeAddr = ino;
  r.start = start;
  r.rest = rest;
  return r;
}

DirLogRecord insertRecord(const RepDiskAddr &blk, const RepDiskAddr &ino, int start, int rest, int level,
                          uint32_t w0, uint32_t gen, const std::string &logged)
{
  DirLogRecord r = entryRecord(DirEntryInsertLogRecInum32, blk, ino, start, rest);
  r.level = level;
  r.inodeWord[0] = w0;
  r.genWord = gen;
  EXPECT_EQ(r.setName(logged.data(), static_cast<int>(logged.size())), E_OK);
  return r;
}

DirLogRecord inodeRecord(int type, const RepDiskAddr &ia, uint64_t version)
{
  DirLogRecord r;
  r.type = type;
  r.addr = ia;
  r.sectors = 1;
  r.objectVersion = version;
  return r;
}

// A create: the header image and the variable part stay the caller's.
DirLogRecord createRecord(int type, const RepDiskAddr &ia, const std::string &header, const std::string &var)
{
  DirLogRecord r = inodeRecord(type, ia, LoadBe64(header.data()));
  r.headerP = header.data();
  r.headerLen = static_cast<int>(header.size());
  r.varP = var.data();
  r.varLen = static_cast<int>(var.size());
  return r;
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
DirLogRecord liveInsertRecord(const Direct &live, const RepDiskAddr &blk, const RepDiskAddr &ino, DirEntryRef ref,
                              int rest, const std::string &name)
{
  int off = live.dlP->refToOffset(ref);
  uint32_t w0;
  memcpy(&w0, live.dataP + off, 4);
  uint32_t gen = HostToBe32(live.u16At(off + 4));
  std::string logged = name;
  logged.resize((name.size() + 1) & ~size_t(1), '\0');
  return insertRecord(blk, ino, ref, rest, live.dhP->hashTreeLevel, w0, gen, logged);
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
    // A 255-byte name is logged as 256 bytes, its NUL included.
    DirLogRecord rec = liveInsertRecord(d, blk, ino, ref, rest, name);
    EXPECT_EQ(rec.name, name);
    DirReplayServices svc = log.services();
    int reads = log.reads;
    ASSERT_EQ(dirReplayEntry(f.fs, svc, rec, 10, 1), E_OK);
    EXPECT_EQ(log.reads, reads);  // pass 1 only reads the record
    ASSERT_EQ(dirReplayEntry(f.fs, svc, rec, 10, 2), E_OK);
    std::vector<char> once = log.disk[100];
    ASSERT_EQ(dirReplayEntry(f.fs, svc, rec, 10, 2), E_OK);
    EXPECT_EQ(once, log.disk[100]);  // twice writes the same bytes
    ASSERT_EQ(dirBlockFlushHook(f.fs, 0, log.disk[100].data(), 4096, E_OK, 77, blk), E_OK);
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
  DirLogRecord rec = entryRecord(DirEntryDeleteLogRec, blk, ino, start, merged);
  DirReplayServices svc = log.services();
  ASSERT_EQ(dirReplayEntry(f.fs, svc, rec, 5, 2), E_OK);
  ASSERT_EQ(dirReplayEntry(f.fs, svc, rec, 5, 2), E_OK);
  EXPECT_TRUE(log.inodes.empty());  // single replicas: nothing to add
  ASSERT_EQ(dirBlockFlushHook(f.fs, 0, log.disk[200].data(), 4096, E_OK, 77, blk), E_OK);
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
  DirLogRecord rec = entryRecord(DirEntryDeleteLogRec, broken, ino, 64, 32);
  EXPECT_EQ(dirReplayEntry(f.fs, svc, rec, 1, 1), E_VALIDATE);
  EXPECT_EQ(dirReplayEntry(f.fs, svc, rec, 1, 2), E_VALIDATE);
  rec = entryRecord(DirEntryDeleteLogRec, RepDiskAddr(), ino, 64, 32);
  EXPECT_EQ(dirReplayEntry(f.fs, svc, rec, 1, 1), E_VALIDATE);

  // Logged names: up to the first NUL, 1 to 255 bytes.
  struct NameCase
  {
    std::string logged;
    Errno want;
    std::string name;
  } names[] = {
      {std::string("odd\0", 4), E_OK, "odd"},
      {std::string(255, 'n').append(1, '\0'), E_OK, std::string(255, 'n')},
      {std::string(256, 'n'), E_INVAL, ""},
      {std::string("\0\0", 2), E_INVAL, ""},
      {"", E_INVAL, ""},
  };
  for (const NameCase &c : names)
  {
    DirLogRecord r;
    EXPECT_EQ(r.setName(c.logged.data(), static_cast<int>(c.logged.size())), c.want) << c.logged.size();
    if (c.want == E_OK)
    {
      EXPECT_EQ(r.name, c.name);
    }
  }

  struct Case
  {
    const char *what;
    DirLogRecord rec;
  };
  RepDiskAddr blk = addrOf(1, 300);
  auto insert = [&](int rest, int start = 64) {
    return insertRecord(blk, ino, start, rest, 0, HostToBe32(0x20000005), 0, "abc");
  };

  // Well-formed records whose contents do not fit the block.
  log.disk[300] = std::vector<char>(4096);
  Direct d;
  ASSERT_EQ(d.dinitContig(&f.dl, nullptr, FileUID(), 0, log.disk[300].data(), 4096, 0, 0), E_OK);
  d.dmkdir(4096, FileUID());
  std::vector<Case> applyCases = {
      {"rest below 8 bytes", insert(4)},
      {"rest beyond the sector", insert(512)},
      {"start in the header", insert(0, 1)},
      {"start at the table", insert(0, 248)},
      {"delete across a sector", entryRecord(DirEntryDeleteLogRec, blk, ino, 30, 64)},
  };
  for (const Case &c : applyCases)
    EXPECT_EQ(dirReplayEntry(f.fs, svc, c.rec, 1, 2), E_INVAL) << c.what;
  // A damaged block header: 214.
  log.disk[300][0] = 0;
  EXPECT_EQ(dirReplayEntry(f.fs, svc, insert(0), 1, 2), E_VALIDATE);
}

TEST(DirBlockReplayTest, DirInitFormatsAFirstBlock)
{
  Fs f(4096, 512);
  FakeLog log;
  DirReplayServices svc = log.services();
  EXPECT_EQ(dirFirstBlockSize(&f.dl, 512), 512);
  RepDiskAddr blk = addrOf(1, 400, 2), ino = addrOf(1, 9, 2);
  DirLogRecord rec;
  rec.type = DirInitLogRec;
  rec.addr = blk;
  rec.sectors = 1;
  rec.dirInode = 3;
  rec.genWord = HostToBe32(0x00010007);
  rec.newInode = 1234;
  rec.inodeAddr = ino;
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
  DirLogRecord rec = inodeRecord(FileNlinkLogRec, ia, 10);
  rec.nlink = 4;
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
    DirLogRecord rec = createRecord(MknodCreateLogRec, ia, h, "abc");
    std::vector<char> before = log.disk[600];
    EXPECT_EQ(dirReplayFileInode(f.fs, svc, rec, 1, 2), E_INVAL);
    EXPECT_EQ(before, log.disk[600]);
    std::string dev("\x01\x02\x03\x04", 4);
    rec = createRecord(MknodCreateLogRec, ia, h, dev);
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
    std::string var(da, n);
    DirLogRecord rec = createRecord(DirCreateLogRec, ia, header, var);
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
    DirLogRecord rec = inodeRecord(FileDestroyLogRec, ia, 9);
    rec.genWord = HostToBe32(0x00020001);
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
    DirLogRecord rec = inodeRecord(SnapFileNlinkLogRec, ia, 2);
    rec.nlink = 5;
    rec.mtime[0] = 100;
    rec.mtime[1] = 1500000000;
    rec.ctime[0] = 200;
    rec.ctime[1] = 7;
    rec.fileModifiedSnapId = 3;
    ASSERT_EQ(dirReplayFileInode(f.fs, svc, rec, 1, 2), E_OK);
    const char *ip = log.disk[600].data();
    EXPECT_EQ(LoadBe16(ip + 84), 5u);
    EXPECT_EQ(LoadBe32(ip + 48), 101u);
    EXPECT_EQ(LoadBe32(ip + 52), 500000000u);
    EXPECT_EQ(LoadBe32(ip + 56), 200u);
    EXPECT_EQ(LoadBe32(ip + 88), 3u);
  }
}

// A view d on buf formatted as a directory's first block whose parent is
// inode 3.
void formatFirstBlock(const Fs &f, Direct *dP, std::vector<char> *bufP)
{
  ASSERT_EQ(dP->dinitContig(&f.dl, nullptr, FileUID(), 0, bufP->data(), static_cast<int>(bufP->size()), 0, 0), E_OK);
  FileUID parent;
  parent.inodeNum = 3;
  dP->dmkdir(static_cast<int>(bufP->size()), parent);
}

class DirBlockReplayLogTest : public DirBlockLogTest
{
};

// The last code 111 entry of the error log names the file system.
bool lastDirEntryNames(const char *fsName)
{
  for (auto it = logLines.rbegin(); it != logLines.rend(); ++it)
    if (it->find("Error code 111.") != std::string::npos)
      return it->find(std::string("Volume ") + fsName) != std::string::npos;
  return false;
}

// What the flush hook wrote over `before` besides the free-list head.
bool sameButListHead(const std::vector<char> &before, const std::vector<char> &after)
{
  std::vector<char> a = before, b = after;
  a[18] = a[19] = b[18] = b[19] = 0;
  return a == b;
}

// The flush hook rebuilds stale lists; a block with an area no logged
// change explains is written as the replay left it but marked damaged, so
// that every check refuses it, with one error-log entry naming the file
// system; a damaged header stops the replay.
TEST_F(DirBlockReplayLogTest, FlushHookRebuildsOrMarksDamage)
{
  Fs f;
  f.fs.sgNameP = "fs1";
  RepDiskAddr blkAddr = addrOf(1, 300);
  std::vector<char> blk(4096);
  Direct d;
  formatFirstBlock(f, &d, &blk);
  FileUID p;
  p.inodeNum = 3;
  // Stale lists after a replay form: rebuilt before the write.
  ASSERT_EQ(d.dinsert(static_cast<DirEntryRef>(f.dl.offsetToRef(1024)), 496, 0, "late", p, 0x8000, 0), E_OK);
  EXPECT_NE(d.check(), 0);
  EXPECT_EQ(dirBlockFlushHook(f.fs, 1, blk.data(), 4096, 217, 77, blkAddr), 217);
  ASSERT_EQ(dirBlockFlushHook(f.fs, 0, blk.data(), 4096, E_OK, 77, blkAddr), E_OK);
  EXPECT_EQ(d.check(), 0);
  EXPECT_EQ(dirLogEntries(), 0);
  // A damaged area: the block keeps every byte but the mark.
  blk[1024 + 15] = 9;
  std::vector<char> damaged = blk;
  ASSERT_EQ(dirBlockFlushHook(f.fs, 0, blk.data(), 4096, E_OK, 77, blkAddr), E_OK);
  EXPECT_TRUE(sameButListHead(damaged, blk));
  EXPECT_TRUE(d.isMarkedDamaged());
  EXPECT_EQ(d.checkHeader(), 7);
  EXPECT_EQ(ValidateDirBlock(blk.data(), &f.dl), E_VALIDATE);
  ASSERT_EQ(dirLogEntries(), 1);
  EXPECT_TRUE(lastDirEntryNames("fs1"));
  blk[0] = 0;
  EXPECT_EQ(dirBlockFlushHook(f.fs, 0, blk.data(), 4096, E_OK, 77, blkAddr), E_VALIDATE);
}

// One namespace change of a block and the record it logs.
struct BlockOp
{
  bool insert;
  const char *name;
};

// The records a sequence of changes logs, and the live block after each
// change (states[0] the block before the first).
struct LoggedBlock
{
  std::vector<std::vector<char>> states;
  std::vector<DirLogRecord> records;
};

LoggedBlock runOps(const Fs &f, const RepDiskAddr &blk, const RepDiskAddr &ino, const std::vector<BlockOp> &ops)
{
  LoggedBlock out;
  std::vector<char> live(4096);
  Direct d;
  formatFirstBlock(f, &d, &live);
  out.states.push_back(live);
  int inode = 40;
  for (const BlockOp &op : ops)
  {
    uint32_t fold = foldName(op.name);
    DirEntryRef ref;
    int elen, rest;
    if (op.insert)
    {
      int64_t ov;
      EXPECT_EQ(d.dreserve(op.name, fold, &ref, &elen, &rest, &ov), E_OK) << op.name;
      FileUID u;
      u.inodeNum = inode++;
      u.gen = Be32(7);
      EXPECT_EQ(d.dinsert(op.name, fold, u, 0x8000, 0, ref, rest), E_OK) << op.name;
      out.records.push_back(liveInsertRecord(d, blk, ino, ref, rest, op.name));
    }
    else
    {
      int merged;
      EXPECT_EQ(d.dquery(op.name, fold, nullptr, &ref, &elen, &merged, nullptr), E_OK) << op.name;
      EXPECT_EQ(d.ddelete(op.name, fold, ref, merged), E_OK) << op.name;
      out.records.push_back(entryRecord(DirEntryDeleteLogRec, blk, ino, ref, merged));
    }
    out.states.push_back(live);
  }
  return out;
}

// A block rebuilt, with what its free areas hold past their heads (bytes
// of earlier entries that nothing reads) cleared: blocks that answer alike
// compare equal.
std::vector<char> canonical(const Fs &f, std::vector<char> b)
{
  Direct d;
  EXPECT_EQ(d.dinitContig(&f.dl, nullptr, FileUID(), 0, b.data(), 4096, 0, 0), E_OK);
  EXPECT_EQ(d.drebuild(), E_OK);
  EXPECT_EQ(d.check(), 0);
  for (int off = f.dl.hdrSize(); off < d.hashTabOffset();)
  {
    int len = d.isFreeAt(off) ? d.freeLen(off) : d.entryLenAt(off);
    if (d.isFreeAt(off))
      memset(b.data() + off + 8, 0, static_cast<size_t>(len - 9));
    off += len;
  }
  return b;
}

// Replays records first .. kept-1 of lb over the block as state onDisk
// left it, then the flush hook's rebuild; the block that results.
std::vector<char> replayOver(const Fs &f, const LoggedBlock &lb, int first, int kept, int onDisk)
{
  FakeLog log;
  log.disk[300] = lb.states[static_cast<size_t>(onDisk)];
  DirReplayServices svc = log.services();
  for (int i = first; i < kept; i++)
    EXPECT_EQ(dirReplayEntry(f.fs, svc, lb.records[static_cast<size_t>(i)], 10 + i, 2), E_OK) << "record " << i;
  EXPECT_EQ(dirBlockFlushHook(f.fs, 0, log.disk[300].data(), 4096, E_OK, 77, lb.records[0].addr), E_OK);
  return canonical(f, log.disk[300]);
}

// Inserts and deletes into one block: a hole of two deleted names that an
// insert then takes, a delete that merges the insert's rest with the name
// after it, then the insert's own name deleted.
const std::vector<BlockOp> holeThenMerge = {
    {true, "e1"},  {true, "e2"},  {true, "e3"},  {true, "e4"},  {true, "e5"},  {true, "e6"},
    {false, "e2"}, {false, "e3"}, {true, "n20"}, {false, "e6"}, {false, "e4"}, {false, "n20"},
};
const std::vector<BlockOp> churn = {
    {true, "a1"},  {true, "b22"},   {true, "c333"},      {false, "b22"}, {true, "d4"}, {true, "b22"},
    {false, "a1"}, {false, "c333"}, {true, "e55555555"}, {false, "d4"},  {true, "a1"}, {false, "b22"},
};

// With every record in the log, a block written with any state the
// changes passed through replays to the newest one.
TEST(DirBlockReplayTest, ReplayFromEveryWrittenStateEndsAtTheNewest)
{
  Fs f;
  RepDiskAddr blk = addrOf(1, 300), ino = addrOf(1, 7);
  for (const std::vector<BlockOp> *ops : {&holeThenMerge, &churn})
  {
    LoggedBlock lb = runOps(f, blk, ino, *ops);
    const int n = static_cast<int>(ops->size());
    for (int first = 0; first <= n; first++)
      for (int onDisk = first; onDisk <= n; onDisk++)
        EXPECT_EQ(replayOver(f, lb, first, n, onDisk), canonical(f, lb.states[static_cast<size_t>(n)]))
            << "first " << first << " onDisk " << onDisk;
  }
}

// The cut seen after a kill, when a block went to disk ahead of its log
// records: the log ends after the insert of n20 into the hole e2 and e3
// left (and a delete of e6), the block holds the later delete of e4 that
// merged n20's rest with e4's space
// (and, further on, n20's own delete).  The records the block already
// holds are not written again: the block keeps its newer state instead
// of losing the free area's head to n20's rest and failing the rebuild.
TEST(DirBlockReplayTest, ReplayOverABlockNewerThanTheLogKeepsIt)
{
  Fs f;
  RepDiskAddr blk = addrOf(1, 300), ino = addrOf(1, 7);
  LoggedBlock lb = runOps(f, blk, ino, holeThenMerge);
  const int first = 8, kept = 10;  // n20's insert and e6's delete logged
  for (int onDisk = kept; onDisk <= static_cast<int>(holeThenMerge.size()); onDisk++)
    EXPECT_EQ(replayOver(f, lb, first, kept, onDisk), canonical(f, lb.states[static_cast<size_t>(onDisk)]))
        << "onDisk " << onDisk;
}

// The damage the kill images show, reduced: a delete's merged free area
// cut one unit short by a faulty earlier replay, so that the unit after
// it holds the old bytes of a deleted name, whose end tag is the one the
// longer area had.  No record of the log explains them.  The replay of
// the records the log holds goes on, the block is written with them and
// marked damaged, its bytes otherwise as they were, and it is refused by
// every later read; replaying over the marked block (read again after
// its buffer was reused) marks it again.
TEST_F(DirBlockReplayLogTest, ReplayOverADamagedBlockConfinesTheDamage)
{
  Fs f;
  f.fs.sgNameP = "fs1";
  RepDiskAddr blk = addrOf(1, 300), ino = addrOf(1, 7);
  const std::vector<BlockOp> ops = {{true, "e1"},  {true, "e2"},  {true, "e3"},  {true, "e4"},
                                    {true, "e5"},  {true, "e6"},  {false, "e2"}, {false, "e3"},
                                    {false, "e5"}};
  LoggedBlock lb = runOps(f, blk, ino, ops);
  const DirLogRecord &hole = lb.records[7];  // e3's delete: e2 and e3 merged
  ASSERT_EQ(hole.rest, 2 * f.dl.alignment);
  std::vector<char> onDisk = lb.states[8];
  Direct cut;
  ASSERT_EQ(cut.dinitContig(&f.dl, nullptr, FileUID(), 0, onDisk.data(), 4096, 0, 0), E_OK);
  ASSERT_EQ(cut.ddelete(static_cast<DirEntryRef>(hole.start), f.dl.alignment), E_OK);
  int off;
  ASSERT_EQ(cut.rebuildDamage(&off), 105);
  ASSERT_EQ(off, f.dl.refToOffset(static_cast<DirEntryRef>(hole.start)) + f.dl.alignment);

  FakeLog log;
  log.disk[300] = onDisk;
  DirReplayServices svc = log.services();
  const DirLogRecord &e5 = lb.records[8];
  for (int pass = 0; pass < 2; pass++)
  {
    ASSERT_EQ(dirReplayEntry(f.fs, svc, e5, 20, 2), E_OK) << "pass " << pass;
    std::vector<char> replayed = log.disk[300];
    ASSERT_EQ(dirBlockFlushHook(f.fs, 0, log.disk[300].data(), 4096, E_OK, 77, blk), E_OK) << "pass " << pass;
    EXPECT_TRUE(sameButListHead(replayed, log.disk[300]));
    EXPECT_EQ(dirLogEntries(), pass + 1);
  }
  std::vector<char> &b = log.disk[300];
  Direct d;
  ASSERT_EQ(d.dinitContig(&f.dl, nullptr, FileUID(), 0, b.data(), 4096, 0, 0), E_OK);
  EXPECT_EQ(d.checkHeader(), 7);
  EXPECT_EQ(ValidateDirBlock(b.data(), &f.dl), E_VALIDATE);
  // e5's delete is in the block, the damaged bytes are as they were.
  int e5Off = f.dl.refToOffset(static_cast<DirEntryRef>(e5.start));
  EXPECT_TRUE(d.isFreeAt(e5Off));
  EXPECT_EQ(d.freeLen(e5Off), e5.rest);
  EXPECT_EQ(memcmp(b.data() + off, onDisk.data() + off, static_cast<size_t>(f.dl.alignment)), 0);
  EXPECT_TRUE(lastDirEntryNames("fs1"));
}

}  // namespace
