// The volume list a SAN client gets of a file system, over three disk
// files used as disks: the header, and per disk its id, the byte address
// at which the disk's id lies on the device (read back from the file), its
// area and size; a disk this node has no disk object for is marked and
// keeps no address.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "qx/fluxar/sanRequests.h"
#include "qx/stripe/tests/sgDescDiskFixture.h"

namespace {

class SanVolList : public SGDescDiskTest
{
 protected:
  // The 8 bytes at `addr` of disk file i.
  DiskUID idAt(int i, int64_t addr)
  {
    DiskUID u = {};
    const int fd = open(paths[static_cast<size_t>(i)].c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, &u, sizeof u, addr), static_cast<ssize_t>(sizeof u));
    close(fd);
    return u;
  }
};

bool sameId(const DiskUID &a, const DiskUID &b)
{
  return a.word[0] == b.word[0] && a.word[1] == b.word[1];
}

TEST_F(SanVolList, EachDiskIsLocatedAndOneWithoutADiskObjectHereIsMarked)
{
  ASSERT_NO_FATAL_FAILURE(build({{1, 1}, {2, 1}, {3, 0}}));
  const int n = sanCountVolumes(sg);
  ASSERT_EQ(n, 3);
  sanSGHandle h = {};
  h.fsId = sg->sgUid;
  h.fsId.word[1] = 0x1234;
  h.volCookie = 7;
  // Disk 1 has no disk object on this node.
  Disk *kept = sg->getDisk(1);
  sg->diskPP[1] = nullptr;
  std::vector<char> buf(SAN_VOLLIST_HEADER_BYTES + SAN_VOLLIST_ENTRY_BYTES * n + 16, 0);
  sanWriteVolList(sg, h, n, buf.data());
  sg->diskPP[1] = kept;

  sanVolListHeader hd;
  memcpy(&hd, buf.data(), sizeof hd);
  EXPECT_EQ(hd.totalLen, 344u);
  EXPECT_EQ(hd.five, 5u);
  EXPECT_EQ(hd.nDisks, 3u);
  EXPECT_EQ(hd.sectorSize, static_cast<uint32_t>(sg->sgDesc.sectorSize));
  EXPECT_EQ(memcmp(hd.sgHandle, &h, sizeof h), 0);
  const std::vector<uint8_t> tail(hd.sgHandle + sizeof h, hd.sgHandle + SAN_USER_HANDLE_BYTES);
  EXPECT_EQ(tail, std::vector<uint8_t>(SAN_USER_HANDLE_BYTES - sizeof h, 0));
  const uint8_t fixed[6] = {1, 1, 47, 0, 8, 8};
  EXPECT_EQ(memcmp(buf.data() + 64, fixed, sizeof fixed), 0);
  for (int i = 0; i < n; i++)
  {
    SCOPED_TRACE(i);
    sanVolEntry e;
    memcpy(&e, buf.data() + SAN_VOLLIST_HEADER_BYTES + SAN_VOLLIST_ENTRY_BYTES * i, sizeof e);
    EXPECT_TRUE(sameId(e.uid, labelOf(i)));
    EXPECT_EQ(e.uidLen, 8u);
    if (i == 1)
    {
      EXPECT_EQ(e.unknown, 2u);
      EXPECT_EQ(e.uidByteAddr.get(), 0);
      EXPECT_EQ(e.firstSector.get(), 0);
      EXPECT_EQ(e.nSectors.get(), 0);
      continue;
    }
    Disk *d = sg->getDisk(i);
    EXPECT_EQ(e.unknown, 0u);
    EXPECT_EQ(e.firstSector.get(), d->startPhysicalSector);
    EXPECT_EQ(e.nSectors.get(), d->totalSectors);
    EXPECT_GT(e.nSectors.get(), 0);
    EXPECT_EQ(e.uidByteAddr.get(), (d->startPhysicalSector + 1) * 512 + 16);
    EXPECT_TRUE(sameId(idAt(i, e.uidByteAddr.get()), labelOf(i)));
  }
  // Nothing past the list is written.
  EXPECT_EQ(std::vector<char>(buf.end() - 16, buf.end()), std::vector<char>(16, 0));
}

}  // namespace
