// The damage library on fs1, unmounted: each damage is the one change on
// the disks (read back through the format definitions), and shows once
// fs1 is mounted again.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "qx/fs/format/IndirectBlock.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/alloci/InodeAllocRecord.h"
#include "qx/stripe/SGDescHeader.h"
#include "tests/support/DiskImage.h"
#include "tests/support/FsDamage.h"
#include "tests/support/FuseFsTest.h"

namespace {

const std::pair<size_t, size_t> Checksum{Inode::checksumOffset, 4};

class FsDamageTest : public FuseFsTest
{
 protected:
  FsDamageTest() : FuseFsTest("fsdamage") {}

  std::vector<std::string> paths() const
  {
    std::vector<std::string> p;
    for (const std::string &d : diskFiles)
      p.push_back(dir + "/" + d);
    return p;
  }
  std::vector<std::string> images() const
  {
    std::vector<std::string> out;
    for (const std::string &p : paths())
    {
      out.emplace_back();
      EXPECT_TRUE(readImage(p, &out.back())) << p;
    }
    return out;
  }
  // A file of fs1 made and fs1 unmounted: its inode number.
  uint32_t fileOnUnmountedFs(const std::string &name)
  {
    RunResult r = mount("fs1");
    EXPECT_EQ(r.rc, 0) << r.out << console();
    EXPECT_EQ(run("echo hello > /brix/fs1/" + name).rc, 0);
    r = run("stat -c %i /brix/fs1/" + name);
    EXPECT_EQ(r.rc, 0) << r.out;
    const uint32_t ino = static_cast<uint32_t>(strtoul(r.out.c_str(), nullptr, 10));
    EXPECT_EQ(unmount(), "");
    return ino;
  }
  // The inode number of a path of the mounted fs1.
  uint32_t inodeOf(const std::string &path)
  {
    return static_cast<uint32_t>(strtoul(run("stat -c %i " + path).out.c_str(), nullptr, 10));
  }
  // fs1 mounted: "" or what went wrong, with the node's console.
  std::string mountFs1()
  {
    RunResult r = mount("fs1");
    return r.rc == 0 ? "" : "mount fs1: " + std::to_string(r.rc) + "\n" + r.out + console();
  }
  // `cmd` run on the mounted fs1 fails, saying `what`.
  void failsSaying(const std::string &cmd, const std::string &what)
  {
    RunResult r = run(cmd);
    EXPECT_NE(r.rc, 0) << cmd << ": " << r.out;
    EXPECT_TRUE(has(r.out, what)) << r.out;
  }
  // `damage` done, and the one change on the disks: every byte it changed
  // lies in one of the places, at an offset of `fields` (as onlyChanged).
  void onlyChangeOf(const std::function<bool(std::string *)> &damage, const std::vector<FsDamage::Place> &places,
                    const std::vector<std::pair<size_t, size_t>> &fields, int size)
  {
    const std::vector<std::string> before = images();
    std::string why;
    ASSERT_TRUE(damage(&why)) << why;
    onlyChanged(before, images(), places, fields, size);
  }
  // Every byte that differs between the images lies in one of the inode's
  // replicas, at an offset the damage names.
  void onlyChanged(const std::vector<std::string> &before, const std::vector<std::string> &after,
                   const std::vector<FsDamage::Place> &places,
                   const std::vector<std::pair<size_t, size_t>> &fields, int inodeSize)
  {
    ASSERT_EQ(before.size(), after.size());
    int changed = 0;
    for (size_t f = 0; f < before.size(); f++)
    {
      ASSERT_EQ(before[f].size(), after[f].size());
      for (size_t i = 0; i < before[f].size(); i++)
      {
        if (before[f][i] == after[f][i])
          continue;
        changed++;
        bool named = false;
        for (const FsDamage::Place &p : places)
          for (const auto &[at, len] : fields)
            named = named || (static_cast<int>(f) == p.file && static_cast<long long>(i) >= p.offset &&
                              static_cast<long long>(i) < p.offset + inodeSize &&
                              i - static_cast<size_t>(p.offset) >= at && i - static_cast<size_t>(p.offset) < at + len);
        EXPECT_TRUE(named) << "disk file " << f << " byte " << i;
      }
    }
    EXPECT_GT(changed, 0);
  }
};

TEST_F(FsDamageTest, LinkCountSetIsTheOneChangeAndShowsInStat)
{
  const uint32_t ino = fileOnUnmountedFs("f");
  ASSERT_GT(ino, 3u);
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  const std::vector<FsDamage::Place> places = dmg.inodePlaces(ino, &why);
  ASSERT_FALSE(places.empty()) << why;
  const std::string old = dmg.readInode(ino, &why);
  ASSERT_TRUE(FsDamage::inodeChecks(old));
  EXPECT_EQ(reinterpret_cast<const Inode *>(old.data())->nlink.get(), 1);

  // The link count and the checksum word, nothing else.
  ASSERT_NO_FATAL_FAILURE(onlyChangeOf([&](std::string *w) { return dmg.setLinkCount(ino, 3, w); },
                                       places, {{offsetof(Inode, nlink), 2}, Checksum}, dmg.inodeSize()));
  for (const FsDamage::Place &p : places)
  {
    const std::string img = dmg.readAt(p, static_cast<size_t>(dmg.inodeSize()));
    EXPECT_TRUE(FsDamage::inodeChecks(img));
    EXPECT_EQ(reinterpret_cast<const Inode *>(img.data())->nlink.get(), 3);
  }

  ASSERT_EQ(mountFs1(), "");
  RunResult r = run("stat -c %h /brix/fs1/f");
  EXPECT_EQ(r.out, "3\n");
}

TEST_F(FsDamageTest, InodeFieldDamagesReadBackAsTheOneChange)
{
  const uint32_t ino = fileOnUnmountedFs("g");
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  const std::vector<FsDamage::Place> places = dmg.inodePlaces(ino, &why);
  ASSERT_FALSE(places.empty()) << why;

  ASSERT_NO_FATAL_FAILURE(onlyChangeOf([&](std::string *w) { return dmg.setFileSize(ino, 123456, w); },
                                       places, {{offsetof(Inode, fileSize), 8}, Checksum}, dmg.inodeSize()));
  std::string img = dmg.readInode(ino, &why);
  EXPECT_EQ(reinterpret_cast<const Inode *>(img.data())->fileSize.get(), 123456u);
  EXPECT_TRUE(FsDamage::inodeChecks(img));

  ASSERT_NO_FATAL_FAILURE(onlyChangeOf(
      [&](std::string *w) { return dmg.setReplicaCounts(ino, 3, 3, w); }, places,
      {{offsetof(Inode, currentMetadataReplicas), 1}, {offsetof(Inode, currentDataReplicas), 1}, Checksum},
      dmg.inodeSize()));
  img = dmg.readInode(ino, &why);
  EXPECT_EQ(reinterpret_cast<const Inode *>(img.data())->currentDataReplicas, 3);
  EXPECT_EQ(reinterpret_cast<const Inode *>(img.data())->currentMetadataReplicas, 3);
  EXPECT_TRUE(FsDamage::inodeChecks(img));

  ASSERT_NO_FATAL_FAILURE(onlyChangeOf([&](std::string *w) { return dmg.zeroChecksum(ino, w); },
                                       places, {Checksum}, dmg.inodeSize()));
  img = dmg.readInode(ino, &why);
  EXPECT_EQ(reinterpret_cast<const Inode *>(img.data())->checksum.get(), 0u);
  EXPECT_FALSE(FsDamage::inodeChecks(img));
}

TEST_F(FsDamageTest, EntryNamingAFreeInodeCannotBeAccessedAlone)
{
  ASSERT_EQ(mountFs1(), "");
  ASSERT_EQ(run("echo a > /brix/fs1/a && echo b > /brix/fs1/b").rc, 0);
  const uint32_t root = inodeOf("/brix/fs1");
  const uint32_t a = inodeOf("/brix/fs1/a");
  const uint32_t b = inodeOf("/brix/fs1/b");
  ASSERT_EQ(unmount(), "");

  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  // The inode after the last one made is free.
  const uint32_t free = std::max(a, b) + 1;
  const std::string freeImage = dmg.readInode(free, &why);
  ASSERT_FALSE(freeImage.empty()) << why;
  ASSERT_EQ(IB_status.get(reinterpret_cast<const Inode *>(freeImage.data())->statusLevel), INODE_DELETED);
  const std::vector<FsDamage::Place> places = dmg.entryPlaces(root, "a", a, &why);
  ASSERT_FALSE(places.empty()) << why;

  // The entry's inode word(s), nothing else: directory blocks carry no
  // checksum.
  ASSERT_NO_FATAL_FAILURE(onlyChangeOf([&](std::string *w) { return dmg.setEntryInode(root, "a", a, free, w); },
                                       places, {{0, 8}}, 8));
  for (const FsDamage::Place &p : places)
    EXPECT_EQ(dmg.entryInode(p), free);

  ASSERT_EQ(mountFs1(), "");
  RunResult r = run("ls -l /brix/fs1 2>&1");
  EXPECT_TRUE(has(r.out, "cannot access '/brix/fs1/a'")) << r.out;
  EXPECT_FALSE(has(r.out, "cannot access '/brix/fs1/b'")) << r.out;
  EXPECT_TRUE(has(r.out, " b\n")) << r.out;
}

TEST_F(FsDamageTest, IndirectBlockNamingAnotherInodeFailsTheRead)
{
  ASSERT_EQ(mountFs1(), "");
  // Enough blocks for the file's tree to need indirect blocks.
  ASSERT_EQ(run("dd if=/dev/zero of=/brix/fs1/big bs=1M count=24 2>&1").rc, 0);
  ASSERT_EQ(run("echo o > /brix/fs1/other").rc, 0);
  const uint32_t big = inodeOf("/brix/fs1/big");
  const uint32_t other = inodeOf("/brix/fs1/other");
  ASSERT_EQ(unmount(), "");

  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  const std::vector<FsDamage::Place> places = dmg.firstIndirectPlaces(big, &why);
  ASSERT_FALSE(places.empty()) << why;
  ASSERT_NO_FATAL_FAILURE(onlyChangeOf([&](std::string *w) { return dmg.setIndirectOwner(big, other, true, w); },
                                       places, {{offsetof(IndirectBlock, ibInodeNum), 4}}, sizeof(IndirectBlock)));
  for (const FsDamage::Place &p : places)
  {
    const std::string head = dmg.readAt(p, sizeof(IndirectBlock));
    EXPECT_EQ(reinterpret_cast<const IndirectBlock *>(head.data())->ibInodeNum.get(), other);
  }

  ASSERT_EQ(mountFs1(), "");
  failsSaying("cat /brix/fs1/big > /dev/null", "Input/output error");
  EXPECT_EQ(run("cat /brix/fs1/other").out, "o\n");
}

TEST_F(FsDamageTest, DataAddressSetToAnotherFilesBlockReadsThatFile)
{
  ASSERT_EQ(mountFs1(), "");
  ASSERT_EQ(run("echo minemine > /brix/fs1/m && echo theirs__ > /brix/fs1/t").rc, 0);
  const uint32_t m = inodeOf("/brix/fs1/m");
  const uint32_t t = inodeOf("/brix/fs1/t");
  ASSERT_EQ(unmount(), "");

  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  uint32_t disk = 0, theirsDisk = 0;
  uint64_t sector = 0, theirsSector = 0;
  ASSERT_TRUE(dmg.inodeAddress(m, 0, &disk, &sector, &why)) << why;
  ASSERT_TRUE(dmg.inodeAddress(t, 0, &theirsDisk, &theirsSector, &why)) << why;
  const std::vector<FsDamage::Place> places = dmg.inodePlaces(m, &why);
  ASSERT_FALSE(places.empty()) << why;

  std::vector<std::string> before = images();
  ASSERT_TRUE(dmg.setInodeAddress(m, 0, theirsDisk, theirsSector, &why)) << why;
  std::vector<std::string> after = images();
  const size_t slot = static_cast<size_t>(dmg.slotOffset(0));
  onlyChanged(before, after, places, {{slot, static_cast<size_t>(dmg.addrSize())}, Checksum}, dmg.inodeSize());
  uint32_t gotDisk = 0;
  uint64_t gotSector = 0;
  ASSERT_TRUE(dmg.inodeAddress(m, 0, &gotDisk, &gotSector, &why)) << why;
  EXPECT_EQ(gotDisk, theirsDisk);
  EXPECT_EQ(gotSector, theirsSector);
  EXPECT_TRUE(FsDamage::inodeChecks(dmg.readInode(m, &why)));

  ASSERT_EQ(mountFs1(), "");
  // The same length: all of the other file is read.
  EXPECT_EQ(run("cat /brix/fs1/m").out, "theirs__\n");
  ASSERT_EQ(unmount(), "");

  // A sector off the block grid: the one change again.
  ASSERT_NO_FATAL_FAILURE(onlyChangeOf([&](std::string *w) { return dmg.setInodeAddress(m, 0, disk, sector + 1, w); },
                                       places, {{slot, static_cast<size_t>(dmg.addrSize())}, Checksum},
                                       dmg.inodeSize()));
  ASSERT_TRUE(dmg.inodeAddress(m, 0, &gotDisk, &gotSector, &why)) << why;
  EXPECT_EQ(gotDisk, disk);
  EXPECT_EQ(gotSector, sector + 1);
}

// A slot of a file's first indirect block set to another file's block:
// the file's first block then reads as the other file.  Then to a sector
// off the grid.  Each is the one change of every replica of the block.
TEST_F(FsDamageTest, IndirectBlockAddressSetToAnotherFilesBlock)
{
  ASSERT_EQ(mountFs1(), "");
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/big bs=1M count=24 2>&1").rc, 0);
  ASSERT_EQ(run("head -c $(stat -f -c %S /brix/fs1) /dev/urandom > /brix/fs1/t").rc, 0);
  const std::string theirs = run("sha256sum < /brix/fs1/t").out;
  const std::string bs = run("stat -f -c %S /brix/fs1").out;
  const uint32_t big = inodeOf("/brix/fs1/big");
  const uint32_t t = inodeOf("/brix/fs1/t");
  ASSERT_EQ(unmount(), "");

  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  uint32_t disk = 0, theirsDisk = 0, gotDisk = 0;
  uint64_t sector = 0, theirsSector = 0, gotSector = 0;
  ASSERT_TRUE(dmg.indirectAddress(big, 0, &disk, &sector, &why)) << why;
  ASSERT_TRUE(dmg.inodeAddress(t, 0, &theirsDisk, &theirsSector, &why)) << why;
  const std::vector<FsDamage::Place> places = dmg.firstIndirectPlaces(big, &why);
  ASSERT_FALSE(places.empty()) << why;
  const std::pair<size_t, size_t> slot{static_cast<size_t>(dmg.indirectSlotOffset(0)),
                                       static_cast<size_t>(dmg.addrSize())};

  ASSERT_NO_FATAL_FAILURE(onlyChangeOf(
      [&](std::string *w) { return dmg.setIndirectAddress(big, 0, theirsDisk, theirsSector, w); }, places, {slot},
      dmg.addrSize() + dmg.indirectSlotOffset(0)));
  ASSERT_TRUE(dmg.indirectAddress(big, 0, &gotDisk, &gotSector, &why)) << why;
  EXPECT_EQ(gotDisk, theirsDisk);
  EXPECT_EQ(gotSector, theirsSector);

  ASSERT_EQ(mountFs1(), "");
  EXPECT_EQ(run("head -c " + bs.substr(0, bs.size() - 1) + " /brix/fs1/big | sha256sum").out, theirs);
  ASSERT_EQ(unmount(), "");

  ASSERT_NO_FATAL_FAILURE(onlyChangeOf(
      [&](std::string *w) { return dmg.setIndirectAddress(big, 0, disk, sector + 1, w); }, places, {slot},
      dmg.addrSize() + dmg.indirectSlotOffset(0)));
  ASSERT_TRUE(dmg.indirectAddress(big, 0, &gotDisk, &gotSector, &why)) << why;
  EXPECT_EQ(gotDisk, disk);
  EXPECT_EQ(gotSector, sector + 1);
}

TEST_F(FsDamageTest, RawDirectoryBytesAndADescriptorFieldAreTheOneChange)
{
  ASSERT_EQ(mountFs1(), "");
  ASSERT_EQ(run("mkdir /brix/fs1/d && echo x > /brix/fs1/d/x && echo y > /brix/fs1/y").rc, 0);
  const uint32_t d = inodeOf("/brix/fs1/d");
  ASSERT_EQ(unmount(), "");

  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;

  // The descriptor: a header field and its checksum on every replica.
  const std::vector<FsDamage::Place> descs = dmg.descriptorPlaces();
  ASSERT_FALSE(descs.empty());
  std::vector<std::string> before = images();
  const size_t field = offsetof(SGDescHeader, prefetchBuffers);
  const std::string value("\x00\x00\x00\x07", 4);
  ASSERT_TRUE(dmg.setDescriptorField(field, value, &why)) << why;
  std::vector<std::string> after = images();
  onlyChanged(before, after, descs, {{field, 4}, Checksum}, sizeof(SGDescHeader));
  for (const FsDamage::Place &p : descs)
  {
    EXPECT_TRUE(dmg.descriptorChecks(p));
    const std::string head = dmg.readAt(p, sizeof(SGDescHeader));
    EXPECT_EQ(reinterpret_cast<const SGDescHeader *>(head.data())->prefetchBuffers.get(), 7u);
  }

  // Raw bytes of a directory block: its magic zeroed in every replica.
  const std::vector<FsDamage::Place> blocks = dmg.dirBlockPlaces(d, 0, &why);
  ASSERT_FALSE(blocks.empty()) << why;
  ASSERT_NO_FATAL_FAILURE(onlyChangeOf(
      [&](std::string *w) { return dmg.setDirBlockBytes(d, 0, 0, std::string(4, '\0'), w); }, blocks, {{0, 4}}, 4));

  // The file system still mounts with the descriptor so changed; the
  // damaged directory does not list, the rest does.
  ASSERT_EQ(mountFs1(), "");
  failsSaying("ls /brix/fs1/d 2>&1", "Input/output error");
  EXPECT_EQ(run("cat /brix/fs1/y").out, "y\n");
}

}  // namespace

namespace {

TEST_F(FsDamageTest, EntryRemovedLeavesItsFileUnnamed)
{
  ASSERT_EQ(mountFs1(), "");
  ASSERT_EQ(run("mkdir /brix/fs1/d && echo a > /brix/fs1/d/a && echo b > /brix/fs1/d/b").rc, 0);
  const uint32_t d = inodeOf("/brix/fs1/d");
  const uint32_t a = inodeOf("/brix/fs1/d/a");
  const uint32_t b = inodeOf("/brix/fs1/d/b");
  ASSERT_EQ(unmount(), "");

  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  const std::vector<FsDamage::Place> blocks = dmg.dirBlockPlaces(d, 0, &why);
  ASSERT_FALSE(blocks.empty()) << why;
  const std::string inodeBefore = dmg.readInode(a, &why);
  const std::vector<std::string> before = images();
  ASSERT_TRUE(dmg.removeEntry(d, "a", &why)) << why;
  EXPECT_FALSE(dmg.removeEntry(d, "a", &why));
  const std::vector<std::string> after = images();
  // Only bytes of the directory block changed; its other entry is still
  // found, the removed one no more, and the file's inode is untouched.
  onlyChanged(before, after, blocks, {{0, 1u << 20}}, 1 << 20);
  EXPECT_TRUE(dmg.entryPlaces(d, "a", a, &why).empty());
  EXPECT_FALSE(dmg.entryPlaces(d, "b", b, &why).empty()) << why;
  EXPECT_EQ(dmg.readInode(a, &why), inodeBefore);

  ASSERT_EQ(mountFs1(), "");
  EXPECT_EQ(run("ls /brix/fs1/d").out, "b\n");
  failsSaying("stat /brix/fs1/d/a 2>&1", "No such file or directory");
  EXPECT_EQ(run("cat /brix/fs1/d/b").out, "b\n");
}

TEST_F(FsDamageTest, EntryMakingACircleLeadsBackToItsAncestor)
{
  ASSERT_EQ(mountFs1(), "");
  ASSERT_EQ(run("mkdir -p /brix/fs1/p/q/r && echo x > /brix/fs1/p/x").rc, 0);
  const uint32_t p = inodeOf("/brix/fs1/p");
  const uint32_t q = inodeOf("/brix/fs1/p/q");
  const uint32_t rr = inodeOf("/brix/fs1/p/q/r");
  ASSERT_EQ(unmount(), "");

  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  const std::vector<FsDamage::Place> places = dmg.entryPlaces(q, "r", rr, &why);
  ASSERT_FALSE(places.empty()) << why;
  const std::vector<std::string> before = images();
  // p/q/r names p: the tree leads back into itself.
  ASSERT_TRUE(dmg.setEntryInode(q, "r", rr, p, &why)) << why;
  const std::vector<std::string> after = images();
  onlyChanged(before, after, places, {{0, 8}}, 8);
  for (const FsDamage::Place &e : places)
    EXPECT_EQ(dmg.entryInode(e), p);

  // Once mounted the name leads to a directory that is already its own
  // ancestor: the host refuses the second path to it, and the rest of the
  // tree lists as before.
  ASSERT_EQ(mountFs1(), "");
  failsSaying("LC_ALL=C ls /brix/fs1/p/q/r 2>&1", "Too many levels of symbolic links");
  RunResult r = run("LC_ALL=C find /brix/fs1/p 2>&1");
  EXPECT_TRUE(has(r.out, "/brix/fs1/p/q/r': Too many levels of symbolic links")) << r.out;
  EXPECT_TRUE(has(r.out, "/brix/fs1/p/x\n")) << r.out;
  EXPECT_EQ(run("cat /brix/fs1/p/x").out, "x\n");
}

// The free space of fs1 as a mount again shows it, settled.
TEST_F(FsDamageTest, LeakedBlocksShowInDf)
{
  ASSERT_EQ(mountFs1(), "");
  ASSERT_EQ(run("echo a > /brix/fs1/a").rc, 0);
  // Figures of a mount that follows an unmount, as the damaged one will.
  ASSERT_EQ(remount(), "");
  Figures before;
  ASSERT_EQ(settle(&before), "");
  const long long blockKB = space("%S") / 1024;
  ASSERT_EQ(unmount(), "");

  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  const int n = 5;
  const std::vector<std::string> imagesBefore = images();
  std::vector<uint64_t> leaked;
  ASSERT_TRUE(dmg.leakBlocks(1, n, &leaked, &why)) << why;
  ASSERT_EQ(leaked.size(), static_cast<size_t>(n));
  // The map reads back the blocks in use, in segments that still check;
  // nothing but those segments changed.
  std::vector<FsDamage::Place> segments;
  int segBytes = 0;
  for (uint64_t sector : leaked)
  {
    bool free = true;
    ASSERT_TRUE(dmg.blockMapFree(1, sector, &free, &why)) << why;
    EXPECT_FALSE(free) << sector;
    EXPECT_TRUE(dmg.segmentSumsAgree(1, sector, &why)) << why;
    int in = 0;
    for (const FsDamage::Place &p : dmg.blockMapPlaces(1, sector, &in, &segBytes, &why))
    {
      EXPECT_TRUE(dmg.segmentChecks(p, segBytes));
      if (std::find(segments.begin(), segments.end(), p) == segments.end())
        segments.push_back(p);
    }
  }
  onlyChanged(imagesBefore, images(), segments, {{0, static_cast<size_t>(segBytes)}}, segBytes);

  ASSERT_EQ(mountFs1(), "");
  Figures after;
  ASSERT_EQ(settle(&after), "");
  EXPECT_EQ(after.dfAvailKB, before.dfAvailKB - n * blockKB) << before.text() << "\n" << after.text();
  EXPECT_EQ(after.statfsFree, before.statfsFree - n) << before.text() << "\n" << after.text();
  EXPECT_EQ(run("cat /brix/fs1/a").out, "a\n");
}

TEST_F(FsDamageTest, BlockMapBitsFlippedReadBackAndShowInDf)
{
  ASSERT_EQ(mountFs1(), "");
  // A file of one full block: its first subblock is the bit to clear.
  ASSERT_EQ(run("head -c $(stat -f -c %S /brix/fs1) /dev/urandom > /brix/fs1/f").rc, 0);
  const uint32_t f = inodeOf("/brix/fs1/f");
  const std::string sum = run("sha256sum < /brix/fs1/f").out;
  ASSERT_EQ(remount(), "");
  Figures before;
  ASSERT_EQ(settle(&before), "");
  const long long blockKB = space("%S") / 1024;
  ASSERT_EQ(unmount(), "");

  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  uint32_t disk = 0;
  uint64_t used = 0, unused = 0;
  ASSERT_TRUE(dmg.inodeAddress(f, 0, &disk, &used, &why)) << why;
  ASSERT_TRUE(dmg.lastFreeBlock(disk, &unused, &why)) << why;
  bool free = true;
  ASSERT_TRUE(dmg.blockMapFree(disk, used, &free, &why)) << why;
  ASSERT_FALSE(free);
  ASSERT_TRUE(dmg.segmentSumsAgree(disk, used, &why)) << why;

  // In use to free, and free to in use: each the one change of its
  // segment, read back, and undone by a second flip.
  for (uint64_t sector : {used, unused})
  {
    int in = 0, segBytes = 0;
    const std::vector<FsDamage::Place> places = dmg.blockMapPlaces(disk, sector, &in, &segBytes, &why);
    ASSERT_FALSE(places.empty()) << why;
    bool was = false, now = false;
    ASSERT_TRUE(dmg.blockMapFree(disk, sector, &was, &why)) << why;
    const std::vector<std::string> imagesBefore = images();
    ASSERT_TRUE(dmg.flipBlockMapBit(disk, sector, &why)) << why;
    onlyChanged(imagesBefore, images(), places, {{0, static_cast<size_t>(segBytes)}}, segBytes);
    ASSERT_TRUE(dmg.blockMapFree(disk, sector, &now, &why)) << why;
    EXPECT_NE(was, now) << sector;
    EXPECT_TRUE(dmg.segmentSumsAgree(disk, sector, &why)) << why;
    for (const FsDamage::Place &p : places)
      EXPECT_TRUE(dmg.segmentChecks(p, segBytes));
    ASSERT_TRUE(dmg.flipBlockMapBit(disk, sector, &why)) << why;
    EXPECT_TRUE(images() == imagesBefore) << sector;
  }
  // Both flipped: one free block less, the file's block counted free.
  ASSERT_TRUE(dmg.flipBlockMapBit(disk, used, &why)) << why;
  ASSERT_TRUE(dmg.flipBlockMapBit(disk, unused, &why)) << why;
  ASSERT_EQ(mountFs1(), "");
  Figures after;
  ASSERT_EQ(settle(&after), "");
  EXPECT_EQ(after.statfsFree, before.statfsFree - 1) << before.text() << "\n" << after.text();
  EXPECT_EQ(after.dfAvailKB, before.dfAvailKB - blockKB) << before.text() << "\n" << after.text();
  // The file's block, partly free in the map, made fragments of it.
  EXPECT_GE(after.fragKB, before.fragKB + blockKB - 4 * 8) << before.text() << "\n" << after.text();
  EXPECT_EQ(run("sha256sum < /brix/fs1/f").out, sum);
}

// Inode numbers marked in use that no file holds, then a file's inode
// marked free: the free-inode count of a mount again follows each.
TEST_F(FsDamageTest, InodeMapStatesSetShowInTheFreeInodeCount)
{
  ASSERT_EQ(mountFs1(), "");
  ASSERT_EQ(run("echo a > /brix/fs1/a && echo b > /brix/fs1/b").rc, 0);
  const uint32_t a = inodeOf("/brix/fs1/a");
  const uint32_t b = inodeOf("/brix/fs1/b");
  ASSERT_EQ(remount(), "");
  // Right after the mount the mount's figure can still be below the
  // manager's (seen once under load): both are waited for to agree.
  long long freeBefore = -1, managers = -1;
  ASSERT_TRUE(eventually([&] {
    freeBefore = space("%d");
    managers = freeInodes();
    return freeBefore > 0 && managers == freeBefore;
  })) << freeBefore << " " << managers;
  ASSERT_EQ(unmount(), "");

  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  int state = -1;
  ASSERT_TRUE(dmg.inodeMapState(a, &state, &why)) << why;
  EXPECT_EQ(state, 0);
  // Three numbers after the last file's, free.
  const std::vector<uint32_t> unused = {std::max(a, b) + 1, std::max(a, b) + 2, std::max(a, b) + 3};
  for (uint32_t ino : unused)
  {
    ASSERT_TRUE(dmg.inodeMapState(ino, &state, &why)) << why;
    ASSERT_EQ(state, 3) << ino;
    int e = 0, bytes = 0;
    const std::vector<FsDamage::Place> places = dmg.inodeMapPlaces(ino, &e, &bytes, &why);
    ASSERT_FALSE(places.empty()) << why;
    const std::vector<std::string> before = images();
    ASSERT_TRUE(dmg.setInodeMapState(ino, 0, &why)) << why;
    // The element's word and the record's checksum, nothing else.
    const size_t word = static_cast<size_t>(IAllocHeaderLen + 4 * (e / 16));
    onlyChanged(before, images(), places, {{word, 4}, {IAllocChecksumOffset, 4}}, bytes);
    ASSERT_TRUE(dmg.inodeMapState(ino, &state, &why)) << why;
    EXPECT_EQ(state, 0);
  }
  ASSERT_EQ(mountFs1(), "");
  EXPECT_EQ(space("%d"), freeBefore - 3);
  EXPECT_EQ(freeInodes(), freeBefore - 3);
  ASSERT_EQ(unmount(), "");

  for (uint32_t ino : unused)
    ASSERT_TRUE(dmg.setInodeMapState(ino, 3, &why)) << why;
  ASSERT_TRUE(dmg.setInodeMapState(a, 3, &why)) << why;
  ASSERT_TRUE(dmg.inodeMapState(a, &state, &why)) << why;
  EXPECT_EQ(state, 3);
  ASSERT_EQ(mountFs1(), "");
  EXPECT_EQ(space("%d"), freeBefore + 1);
  EXPECT_EQ(freeInodes(), freeBefore + 1);
  EXPECT_EQ(run("cat /brix/fs1/a").out, "a\n");
}

// fs1 with two replicas of data and metadata, on disks of three failure
// groups.
class FsDamageReplicatedTest : public FsDamageTest
{
 protected:
  FsDamageReplicatedTest()
  {
    diskFiles = {"d1", "d2", "d3"};
    diskDescs = "d1:file::1;d2:file::2;d3:file::3";
    createOptions = " -m 2 -M 2 -r 2 -R 2";
  }
};

// One replica of an indirect block made to name another inode is the one
// change; the file still reads whole from the other replica.  Both made
// so, the read fails.
TEST_F(FsDamageReplicatedTest, IndirectBlockNamingAnotherInodeInOneReplicaOrAll)
{
  ASSERT_EQ(mountFs1(), "");
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/big bs=1M count=24 2>&1").rc, 0);
  ASSERT_EQ(run("echo o > /brix/fs1/other").rc, 0);
  const std::string sum = run("sha256sum < /brix/fs1/big").out;
  const uint32_t big = inodeOf("/brix/fs1/big");
  const uint32_t other = inodeOf("/brix/fs1/other");
  ASSERT_EQ(unmount(), "");

  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  const std::vector<FsDamage::Place> places = dmg.firstIndirectPlaces(big, &why);
  ASSERT_EQ(places.size(), 2u) << why;
  EXPECT_NE(places[0].file, places[1].file);
  EXPECT_EQ(dmg.inodePlaces(big, &why).size(), 2u) << why;
  ASSERT_NO_FATAL_FAILURE(onlyChangeOf([&](std::string *w) { return dmg.setIndirectOwner(big, other, false, w); },
                                       {places[0]}, {{offsetof(IndirectBlock, ibInodeNum), 4}}, sizeof(IndirectBlock)));
  auto owner = [&](const FsDamage::Place &p) {
    const std::string head = dmg.readAt(p, sizeof(IndirectBlock));
    return reinterpret_cast<const IndirectBlock *>(head.data())->ibInodeNum.get();
  };
  EXPECT_EQ(owner(places[0]), other);
  EXPECT_EQ(owner(places[1]), big);

  ASSERT_EQ(mountFs1(), "");
  RunResult r = run("sha256sum < /brix/fs1/big");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, sum);
  ASSERT_EQ(unmount(), "");

  ASSERT_TRUE(dmg.setIndirectOwner(big, other, true, &why)) << why;
  EXPECT_EQ(owner(places[1]), other);
  ASSERT_EQ(mountFs1(), "");
  failsSaying("cat /brix/fs1/big > /dev/null", "Input/output error");
}

}  // namespace
