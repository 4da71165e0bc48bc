// The quorum read of the descriptor over three 64 MiB file disks that hold
// its replicas: what it reads, the status it reports about the replicas,
// what stale, differing, foreign, oversized and missing replicas do to it,
// and the messages of excluded replicas and restricted mounts.
#include "qx/stripe/tests/sgDescDiskFixture.h"

#include <sys/stat.h>

#include <functional>

#include "qx/classes/basic/BigEndian.h"
#include "qx/stripe/ParsedDiskDescEntry.h"
#include "qx/stripe/SGDescRead.h"

namespace {

const std::vector<FixtureDisk> readThreeGroups = {{1, 1}, {2, 1}, {3, 1}};

class OpenSGQuorumReadTest : public SGDescDiskTest
{
 protected:
  void seedAll()
  {
    seeds.clear();
    for (const std::string &p : paths)
      seeds.push_back({p.c_str(), "file", 512});
  }
  // The quorum read into `out`, the console and the requester's output
  // (msgDest 1: the daemon's console) in *said.
  Errno readInto(StripeGroupDesc *out, StripeGroup *sgP, unsigned readAll, int *statusP, std::string *said = nullptr)
  {
    fflush(stdout);
    fflush(stderr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Errno err = out->readSGDesc(static_cast<int>(seeds.size()), seeds.data(), sgP, readAll, 0, statusP, 1);
    fflush(stdout);
    fflush(stderr);
    std::string o = testing::internal::GetCapturedStdout();
    std::string e = testing::internal::GetCapturedStderr();
    if (said != nullptr)
      *said = o + e;
    return err;
  }
  // Rewrites the header word at `off` of the replica on disk i (the
  // checksum is not refreshed: the header checks come first).
  void pokeHeader(int i, int off, uint32_t v)
  {
    std::string b = area(i);
    StoreBe32(b.data() + off, v);
    setArea(i, b);
  }
  // The image of a replica with one header word changed, its checksum
  // made right again: a valid replica of different contents.
  void rewriteWithWord(int i, int off, uint32_t v)
  {
    std::string b = area(i);
    uint32_t total = LoadBe32(b.data() + 8);
    StoreBe32(b.data() + off, v);
    StoreBe32(b.data() + 12, CalcChecksum(b.data(), static_cast<int>(total), 12));
    setArea(i, b);
  }
  std::vector<StripeGroupDesc::SeedDiskInfo> seeds;
};

TEST_F(OpenSGQuorumReadTest, WrittenDescriptorReadsBackEqual)
{
  build(readThreeGroups);
  ASSERT_EQ(sg->sgDesc.readQuorum[1], 2);
  ASSERT_EQ(sg->sgDesc.writeQuorum[1], 2);
  sg->sgDesc.configVersion++;
  ASSERT_EQ(sg->sgDesc.writeSGDesc(sg, SGDescWriteAll), E_OK);
  seedAll();
  struct Case
  {
    unsigned readAll;
    StripeGroup *sgP;
    int status;
  } cases[] = {
    // Two replicas meet the read quorum; the third is not read.
    {0, nullptr, DescReadNotAll},
    {1, nullptr, 0},
    // Through the stripe group's own open disks.
    {1, sg, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.readAll);
    StripeGroupDesc back;
    int status = -1;
    ASSERT_EQ(readInto(&back, c.sgP, c.readAll, &status), E_OK);
    EXPECT_TRUE(back == sg->sgDesc);
    EXPECT_EQ(back.configVersionOnDisk, sg->sgDesc.configVersion);
    EXPECT_EQ(status, c.status);
    back.recycle();
  }
}

TEST_F(OpenSGQuorumReadTest, AMissingDiskFileStillLeavesAQuorum)
{
  build(readThreeGroups);
  seedAll();
  ASSERT_EQ(unlink(paths[1].c_str()), 0);
  StripeGroupDesc back;
  int status = -1;
  ASSERT_EQ(readInto(&back, nullptr, 1, &status), E_OK);
  EXPECT_TRUE(back == sg->sgDesc);
  EXPECT_EQ(status, DescReadNotAll);
  back.recycle();
}

// Two replicas keep the previous version, one seed is stale: the newer
// replica found while evaluating becomes the start, the stale ones count
// as seen but not as holding the newest version.
TEST_F(OpenSGQuorumReadTest, NewerReplicaRestartsAndStaleOnesAreReported)
{
  build(readThreeGroups);
  std::string old1 = area(1), old2 = area(2);
  int32_t v = sg->sgDesc.configVersion;
  sg->sgDesc.configVersion++;
  ASSERT_EQ(sg->sgDesc.writeSGDesc(sg, 0), E_OK);
  setArea(1, old1);
  setArea(2, old2);
  seeds = {{paths[2].c_str(), "file", 512}};
  StripeGroupDesc back;
  int status = -1;
  ASSERT_EQ(readInto(&back, nullptr, 1, &status), E_OK);
  EXPECT_EQ(back.configVersion, v + 1);
  EXPECT_TRUE(back == sg->sgDesc);
  EXPECT_EQ(status, DescReadStale);
  back.recycle();
}

TEST_F(OpenSGQuorumReadTest, SameVersionOtherContentsIsReported)
{
  build(readThreeGroups);
  rewriteWithWord(2, 0x0BC, 77);  // nNodes
  seedAll();
  StripeGroupDesc back;
  int status = -1;
  ASSERT_EQ(readInto(&back, nullptr, 1, &status), E_OK);
  EXPECT_EQ(status, DescReadDiffers);
  back.recycle();
}

TEST_F(OpenSGQuorumReadTest, NoQuorumAndItsResults)
{
  struct Case
  {
    const char *what;
    std::function<void()> spoil;
    Errno err;
  } cases[] = {
    {"every disk file gone",
     [this] {
       for (const std::string &p : paths)
         unlink(p.c_str());
     },
     E_NO_REPLICA},
    {"no descriptor on any disk",
     [this] {
       for (int i = 0; i < 3; i++)
         pokeHeader(i, 0, 0);
     },
     E_SGDESC_NOTFMT},
    {"the right magic with another sector size",
     [this] {
       for (int i = 0; i < 3; i++)
         pokeHeader(i, 0x084, 4096);
     },
     E_SGDESC_VERSION},
    {"two replicas claim more than the I/O buffer",
     [this] {
       pokeHeader(0, 8, 1u << 20);
       pokeHeader(1, 8, 1u << 20);
     },
     E_INVAL},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    build(readThreeGroups);
    seedAll();
    c.spoil();
    StripeGroupDesc back;
    std::string said;
    EXPECT_EQ(readInto(&back, nullptr, 1, nullptr, &said), c.err);
    EXPECT_NE(said.find("Failed to read a file system descriptor."), std::string::npos) << said;
    EXPECT_EQ(back.curFmtVersion, 0);
    TearDown();
    SetUp();
  }
}

TEST_F(OpenSGQuorumReadTest, OversizedHeaderIsRefusedForItsReplicaOnly)
{
  build(readThreeGroups);
  seedAll();
  // 1 MiB: more than the 256 KiB buffer and the area.
  pokeHeader(0, 8, 1u << 20);
  Disk *d0 = sg->getDisk(0);
  StripeGroupDesc one;
  EXPECT_EQ(one.readFromOneDisk(d0, -1, nullptr), E_INVAL);
  one.recycle();
  // A size within the buffer but past the area.
  int32_t areaSectors = d0->descAreaSectors;
  pokeHeader(0, 8, static_cast<uint32_t>(areaSectors) * 512 + 512);
  EXPECT_EQ(one.readFromOneDisk(d0, -1, nullptr), E_INVAL);
  one.recycle();
  // An area too small for the header.
  d0->descAreaSectors = 0;
  EXPECT_EQ(one.readFromOneDisk(d0, -1, nullptr), E_INVAL);
  d0->descAreaSectors = areaSectors;
  one.recycle();

  StripeGroupDesc back;
  int status = -1;
  ASSERT_EQ(readInto(&back, nullptr, 1, &status), E_OK);
  EXPECT_TRUE(back == sg->sgDesc);
  EXPECT_EQ(status, DescReadNotAll);
  back.recycle();
}

TEST_F(OpenSGQuorumReadTest, RestrictedMountReadsOneOfTwo)
{
  build(readThreeGroups);
  seedAll();
  ASSERT_EQ(unlink(paths[1].c_str()), 0);
  ASSERT_EQ(unlink(paths[2].c_str()), 0);
  // Without the restriction one replica is no quorum.
  StripeGroupDesc back;
  EXPECT_EQ(readInto(&back, nullptr, 1, nullptr), E_NO_REPLICA);
  // The stripe group's disks are closed so that the read opens the files.
  Errno err = E_OK;
  StripeGroup *other = new StripeGroup("fs1", nullptr, &err);
  ASSERT_EQ(err, E_OK);
  sgServices.isRestrictedMount = [](StripeGroup *) { return true; };
  std::string said;
  int status = -1;
  ASSERT_EQ(readInto(&back, other, 1, &status, &said), E_OK);
  EXPECT_NE(said.find("Restricted mount using only available file system descriptor."), std::string::npos)
    << said;
  EXPECT_NE(said.find("The file system descriptor quorum has been overridden."), std::string::npos) << said;
  EXPECT_TRUE(back == sg->sgDesc);
  back.recycle();
  delete other;
}

// A replica is never written into the sectors from inode0Sector on, nor
// past its area.
TEST_F(OpenSGQuorumReadTest, WriteStopsShortOfInode0Sector)
{
  build(readThreeGroups);
  Disk *d0 = sg->getDisk(0);
  int len = sg->sgDesc.calcSize(0);
  int sectors = (len + 511) / 512;
  uint32_t saved = rec(0)->inode0Sector;
  struct Case
  {
    uint32_t inode0Sector;
    int32_t areaSectors;
    Errno err;
  } cases[] = {
    {static_cast<uint32_t>(kAreaSector + sectors), d0->descAreaSectors, 28},      // would reach it
    {static_cast<uint32_t>(kAreaSector + sectors + 1), d0->descAreaSectors, 0},   // ends just before it
    {saved, sectors - 1, 28},                                                    // area too short
  };
  int32_t areaSaved = d0->descAreaSectors;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.inode0Sector);
    rec(0)->inode0Sector = c.inode0Sector;
    d0->descAreaSectors = c.areaSectors;
    EXPECT_EQ(sg->sgDesc.writeSGDesc(sg, SGDescWriteAll), c.err);
  }
  rec(0)->inode0Sector = saved;
  d0->descAreaSectors = areaSaved;
}

TEST_F(OpenSGQuorumReadTest, WriteToListedDisksOnly)
{
  build(readThreeGroups);
  int32_t v = sg->sgDesc.configVersion;
  sg->sgDesc.configVersion++;
  Errno err = E_OK;
  ParsedDiskDescEntryList list(&err);
  ASSERT_EQ(err, E_OK);
  for (int i : {2, 0})
  {
    auto *e = new ParsedDiskDescEntry(-1, 0, sg, paths[i].c_str(), false, true, &err, QX_DISK_DESCRIPTOR);
    ASSERT_EQ(err, E_OK);
    list.addtoList(-1, e, &err);
    ASSERT_EQ(err, E_OK);
  }
  ASSERT_EQ(sg->sgDesc.writeToSomeDisks(sg, &list, -1), E_OK);
  int want[] = {v + 1, v, v + 1};
  for (int i = 0; i < 3; i++)
  {
    StripeGroupDesc back;
    ASSERT_EQ(decodeArea(i, &back), E_OK);
    EXPECT_EQ(back.configVersion, want[i]) << i;
    back.recycle();
  }
  // A listed disk that is not open: its name in the message, 208.
  ASSERT_EQ(sg->getDisk(0)->devClose(0, E_OK), E_OK);
  fflush(stderr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sg->sgDesc.writeToSomeDisks(sg, &list, 1), E_DISK_NOT_OPEN);
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("Failed to write the file system descriptor to disk " + paths[0] + "."), std::string::npos)
    << said;
}

}  // namespace
