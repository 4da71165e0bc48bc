// Disk and NSD descriptors written to and read from regular files used as
// disks (the scheduler's file path), with one-sector buffers from a page
// pool laid over a segment in plain memory (diskTestSupport.h).
#include "qx/disk/diskdescr.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "qx/classes/basic/HiResTime.h"
#include "qx/disk/Disk.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/pagemgr/PageAllocator.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// The checksum as the format defines it, computed here on its own: the
// big-endian words of the sector, the checksum word left out, plus the
// constant.
uint32_t sectorSum(const Bytes &s)
{
  uint32_t sum = 0x5C2BE72D;
  for (size_t i = 0; i + 4 <= s.size(); i += 4)
    if (i != 12)
      sum += (uint32_t(s[i]) << 24) | (uint32_t(s[i + 1]) << 16) | (uint32_t(s[i + 2]) << 8) |
             s[i + 3];
  return sum;
}

void putWord(Bytes &s, size_t at, uint32_t v)
{
  for (int k = 0; k < 4; k++)
    s[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}

uint32_t word(const Bytes &s, size_t at)
{
  return (uint32_t(s[at]) << 24) | (uint32_t(s[at + 1]) << 16) | (uint32_t(s[at + 2]) << 8) |
         s[at + 3];
}

class DiskDescTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    diskTestEnvironment();
    pa = PagePoolP;
    path = makeTempDisk(0);
    // 64 KB of a pattern that no descriptor holds.
    writeAt(0, Bytes(64 * 1024, 0x5A));
  }
  void TearDown() override
  {
    DiskDescBufferP = savedBufferP;
    dropTestDisk(disk);
    unlink(path.c_str());
  }

  // The file as a disk of `sectorSize` bytes.  A file reports 512-byte
  // sectors, so the disk opens with those and takes its own size after.
  void openDisk(int sectorSize, bool readOnly = false)
  {
    dropTestDisk(disk);
    Errno err = E_OK;
    disk = openTestDisk(path, "file", 512, nullptr, -1, &err);
    ASSERT_EQ(err, E_OK);
    disk->sectorSize = sectorSize;
    if (readOnly)
    {
      close(disk->fileHandle);
      disk->fileHandle = open(path.c_str(), O_RDONLY);
      disk->closeDirectFileHandle();
    }
  }
  void closeDisk() { EXPECT_EQ(disk->devClose(0, E_OK), E_OK); }
  Bytes readAt(off_t at, size_t n)
  {
    Bytes b(n);
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, b.data(), n, at), static_cast<ssize_t>(n));
    close(fd);
    return b;
  }
  void writeAt(off_t at, const Bytes &b)
  {
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, b.data(), b.size(), at), static_cast<ssize_t>(b.size()));
    close(fd);
  }
  std::string od(const char *args)
  {
    std::string cmd = std::string("od ") + args + " " + path;
    FILE *f = popen(cmd.c_str(), "r");
    std::string out;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr)
      out += line;
    EXPECT_EQ(pclose(f), 0);
    return out;
  }
  // The descriptor a disk-descriptor writer fills for the disk.
  DiskDesc descFor(uint32_t areaSector, uint32_t areaSectors)
  {
    DiskDesc d = {};
    d.magic.set(DiskDescMagic);
    d.version.set(1);
    d.descLength.set(48);
    d.uid.word[0] = HostToBe32(0x0A000102);
    d.uid.word[1] = HostToBe32(0x61234567);
    d.descAreaSector.set(areaSector);
    d.nDescAreaSectors.set(areaSectors);
    return d;
  }

  PageAllocator *pa = nullptr;
  std::string path;
  Disk *disk = nullptr;
  Buffer *(*savedBufferP)(int) = DiskDescBufferP;
};

TEST_F(DiskDescTest, WrittenDescriptorOn4096ByteSectors)
{
  openDisk(4096);
  DiskDesc d = descFor(8, 16);
  // The clock the descriptor's time comes from (time() reads a coarser one,
  // which may still show the last second).
  uint32_t before = HiResTime::now().tv_sec;
  ASSERT_EQ(WriteDiskDesc(disk, &d), E_OK);
  uint32_t after = HiResTime::now().tv_sec;
  EXPECT_EQ(pa->nBytesNonStealable, 0);  // its buffer is back

  Bytes sector = readAt(4096, 4096);
  uint32_t writeTime = word(sector, 24);
  EXPECT_GE(writeTime, before);
  EXPECT_LE(writeTime, after);
  EXPECT_EQ(word(sector, 12), sectorSum(sector));
  EXPECT_EQ(Bytes(sector.begin() + 48, sector.end()), Bytes(4096 - 48, 0));
  // The sectors around it are untouched.
  EXPECT_EQ(readAt(4096 - 16, 16), Bytes(16, 0x5A));
  EXPECT_EQ(readAt(8192, 16), Bytes(16, 0x5A));

  // The record as the dump tool shows it.
  Bytes golden = {0x70, 0xcf, 0x92, 0x41, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x30,
                  0, 0, 0, 0, 0x0a, 0x00, 0x01, 0x02, 0x61, 0x23, 0x45, 0x67,
                  0, 0, 0, 0, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x10};
  golden.resize(48, 0);
  putWord(golden, 12, word(sector, 12));
  putWord(golden, 24, writeTime);
  std::string want;
  for (int line = 0; line < 3; line++)
  {
    char buf[16];
    snprintf(buf, sizeof buf, "%07d", 4096 + 16 * line);
    want += buf;
    for (int k = 0; k < 16; k++)
    {
      snprintf(buf, sizeof buf, " %02x", golden[16 * line + k]);
      want += buf;
    }
    want += "\n";
  }
  want += "0004144\n";
  EXPECT_EQ(od("-A d -t x1 -j 4096 -N 48"), want);

  DiskDesc back;
  memset(static_cast<void *>(&back), 0xEE, sizeof back);
  ASSERT_EQ(ReadDiskDesc(disk, &back, nullptr), E_OK);
  EXPECT_EQ(memcmp(&back, golden.data(), 48), 0);
  EXPECT_EQ(pa->nBytesNonStealable, 0);
}

TEST_F(DiskDescTest, InvalidSectorsAreRefusedAndLeaveTheRecord)
{
  openDisk(4096);
  DiskDesc d = descFor(8, 16);
  ASSERT_EQ(WriteDiskDesc(disk, &d), E_OK);
  const Bytes good = readAt(4096, 4096);

  struct Case
  {
    const char *what;
    void (*change)(Bytes &);
    Errno want;
  } cases[] = {
    {"a byte beyond the record", [](Bytes &s) { s[100] ^= 1; }, E_DESC_INVALID},
    {"a byte of the record", [](Bytes &s) { s[30] ^= 1; }, E_DESC_INVALID},
    {"version 2, checksum right",
     [](Bytes &s) {
       putWord(s, 4, 2);
       putWord(s, 12, sectorSum(s));
     },
     E_DESC_INVALID},
    {"wrong magic, checksum right",
     [](Bytes &s) {
       putWord(s, 0, 0x70CF9240);
       putWord(s, 12, sectorSum(s));
     },
     E_DESC_INVALID},
    {"an invalidated disk's filler", [](Bytes &s) { s.assign(4096, 0x69); }, E_DESC_INVALID},
    {"not checksummed",
     [](Bytes &s) {
       putWord(s, 12, 0x42);
       s[100] = 0x99;
       s[4000] = 0x77;
     },
     E_OK},
  };
  for (const Case &c : cases)
  {
    Bytes s = good;
    c.change(s);
    writeAt(4096, s);
    DiskDesc back;
    memset(static_cast<void *>(&back), 0xEE, sizeof back);
    EXPECT_EQ(ReadDiskDesc(disk, &back, nullptr), c.want) << c.what;
    if (c.want == E_OK)
      EXPECT_EQ(memcmp(&back, s.data(), 48), 0) << c.what;
    else
      EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(&back), reinterpret_cast<uint8_t *>(&back + 1)),
                Bytes(48, 0xEE))
        << c.what;
    EXPECT_EQ(pa->nBytesNonStealable, 0) << c.what;
  }
}

TEST_F(DiskDescTest, UnknownSectorSizeIs512AndTheAreaStartIsSignExtended)
{
  openDisk(-1);
  DiskDesc d = descFor(0xFFFFFFF0, 3);
  ASSERT_EQ(WriteDiskDesc(disk, &d), E_OK);
  Bytes sector = readAt(512, 512);
  EXPECT_EQ(word(sector, 0), DiskDescMagic);
  EXPECT_EQ(word(sector, 12), sectorSum(sector));
  EXPECT_EQ(readAt(1024, 4), Bytes(4, 0x5A));
  DiskDesc back;
  ASSERT_EQ(ReadDiskDesc(disk, &back, nullptr), E_OK);
  EXPECT_EQ(back.getDescAreaStart(), -16);
  EXPECT_EQ(back.nDescAreaSectors.get(), 3u);
}

TEST_F(DiskDescTest, LentBufferIsNeverFreed)
{
  openDisk(4096);
  DiskDesc d = descFor(8, 16);
  ASSERT_EQ(WriteDiskDesc(disk, &d), E_OK);
  Buffer *lent = newBuffer(4096, btDiskDesc, 1, nullptr, 0, 0);
  ASSERT_NE(lent, nullptr);
  int64_t held = pa->nBytesNonStealable;
  EXPECT_GT(held, 0);
  DiskDesc back;
  EXPECT_EQ(ReadDiskDesc(disk, &back, lent), E_OK);
  EXPECT_EQ(lent->getInUse(), 1);
  writeAt(4096, Bytes(4096, 0x69));
  EXPECT_EQ(ReadDiskDesc(disk, &back, lent), E_DESC_INVALID);
  EXPECT_EQ(lent->getInUse(), 1);
  closeDisk();
  EXPECT_EQ(ReadDiskDesc(disk, &back, lent), E_DISK_NOT_OPEN);
  EXPECT_EQ(lent->getInUse(), 1);
  EXPECT_EQ(pa->nBytesNonStealable, held);
  delete lent;
  EXPECT_EQ(pa->nBytesNonStealable, 0);
}

Buffer *noBuffer(int)
{
  return nullptr;
}

TEST_F(DiskDescTest, WithoutABufferNothingIsTransferred)
{
  // A closed disk would answer any transfer with 208.
  openDisk(512);
  closeDisk();
  DiskDescBufferP = noBuffer;
  DiskDesc d = descFor(8, 16);
  nsd_disk_desc_t n;
  EXPECT_EQ(ReadDiskDesc(disk, &d, nullptr), E_NOMEM);
  EXPECT_EQ(WriteDiskDesc(disk, &d), E_NOMEM);
  EXPECT_EQ(ReadNsdDesc(disk, &n), E_NOMEM);
  DiskDescBufferP = savedBufferP;
  EXPECT_EQ(ReadDiskDesc(disk, &d, nullptr), E_DISK_NOT_OPEN);
  EXPECT_EQ(WriteDiskDesc(disk, &d), E_DISK_NOT_OPEN);
  EXPECT_EQ(ReadNsdDesc(disk, &n), E_DISK_NOT_OPEN);
  EXPECT_EQ(pa->nBytesNonStealable, 0);
}

TEST_F(DiskDescTest, SectorsBeyondTheEndOfTheDiskAreRefused)
{
  ASSERT_EQ(truncate(path.c_str(), 4096), 0);
  openDisk(4096);
  disk->diskSize = 1;
  DiskDesc d;
  nsd_disk_desc_t n;
  EXPECT_EQ(ReadDiskDesc(disk, &d, nullptr), 6);
  EXPECT_EQ(ReadNsdDesc(disk, &n), 6);
}

// The NSD descriptor the preparation tool writes: magic, then whatever.
Bytes nsdSector(int sectorSize)
{
  Bytes s(sectorSize, 0);
  putWord(s, 0, NsdDescMagic);
  putWord(s, 4, 7);            // version
  putWord(s, 8, 0);            // length
  putWord(s, 12, 0x12345678);  // checksum, not checked
  for (int k = 0; k < 8; k++)
    s[16 + k] = static_cast<uint8_t>(0xC0 + k);
  putWord(s, 24, 4090);
  putWord(s, 28, 8);
  const char text[] = "NSD descriptor for /dev/sdb created by Kova Mon Jan  5 10:00:00 2026";
  memcpy(&s[64], text, sizeof text);
  return s;
}

struct timespec mtimeOf(const std::string &path)
{
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_mtim;
}

// Sets the file's times an hour back, so that a write shows.
void ageFile(const std::string &path)
{
  struct timespec old[2];
  clock_gettime(CLOCK_REALTIME, &old[0]);
  old[0].tv_sec -= 3600;
  old[1] = old[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
}

TEST_F(DiskDescTest, NsdDescriptorIsReadAndWrittenBackUnchanged)
{
  for (int sectorSize : {512, 4096})
  {
    SCOPED_TRACE(sectorSize);
    Bytes s = nsdSector(sectorSize);
    writeAt(2 * sectorSize, s);
    openDisk(sectorSize);
    ageFile(path);
    struct timespec aged = mtimeOf(path);
    nsd_disk_desc_t n;
    ASSERT_EQ(ReadNsdDesc(disk, &n), E_OK);
    EXPECT_EQ(memcmp(&n, s.data(), 512), 0);
    EXPECT_EQ(n.firstPaxosSector.get(), 4090u);
    EXPECT_NE(mtimeOf(path).tv_sec, aged.tv_sec);  // rewritten
    EXPECT_EQ(readAt(2 * sectorSize, sectorSize), s);
    EXPECT_EQ(readAt(2 * sectorSize - 4, 4), Bytes(4, 0x5A));
    EXPECT_EQ(pa->nBytesNonStealable, 0);
    closeDisk();
  }
}

TEST_F(DiskDescTest, ClearedNsdDescriptorIsRefusedWithoutAWrite)
{
  Bytes s = nsdSector(512);
  memset(s.data(), 0, 64);
  const char text[] = "NSD descriptor for /dev/sdb cleared by Kova Mon Jan  5 10:00:00 2026";
  memcpy(&s[64], text, sizeof text);
  writeAt(1024, s);
  openDisk(-1);
  ageFile(path);
  struct timespec aged = mtimeOf(path);
  nsd_disk_desc_t n;
  memset(static_cast<void *>(&n), 0xEE, sizeof n);
  EXPECT_EQ(ReadNsdDesc(disk, &n), E_DESC_INVALID);
  EXPECT_EQ(mtimeOf(path).tv_sec, aged.tv_sec);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(&n)[0], 0xEE);
}

TEST_F(DiskDescTest, NsdWriteBackFailureIsReturnedAndTheRecordUntouched)
{
  writeAt(1024, nsdSector(512));
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  openDisk(512, true);
  nsd_disk_desc_t n;
  memset(static_cast<void *>(&n), 0xEE, sizeof n);
  EXPECT_EQ(ReadNsdDesc(disk, &n), E_BADF);
  Bytes untouched(reinterpret_cast<uint8_t *>(&n), reinterpret_cast<uint8_t *>(&n + 1));
  EXPECT_EQ(untouched, Bytes(512, 0xEE));
  EXPECT_EQ(pa->nBytesNonStealable, 0);
}

}  // namespace
