// The create and delete file system commands on two 64 MiB file disks,
// run as the dispatcher runs them, with a tool peer on the command
// connection: the output in order, the disk descriptors and the file
// system descriptor read back from the disks; a failing final descriptor
// write (trigger point) invalidating the disks; the delete's refusals and
// its invalidation; a create after each of them.
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "qx/cfgmgr/sgmgr/RunPermission.h"
#include "qx/cfgmgr/tests/CmdToolPeer.h"
#include "qx/classes/basic/BigEndian.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/fs/CreateFS.h"
#include "qx/fs/DiskDescWork.h"
#include "qx/fs/DiskReportCmds.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/tests/createdFsFixture.h"
#include "qx/fs/tests/formatTestSetup.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloci/InodeAllocHashTab.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/metadata/tests/llFileTestSupport.h"
#include "qx/log/LogFile.h"
#include "qx/log/tests/logTestSupport.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/MountList.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/disk/diskdescr.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

const int64_t kCreateDiskBytes = 64LL << 20;

class CreateFSTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    ASSERT_NO_FATAL_FAILURE(startCreateEnvironment());
    for (auto &p : paths)
      p = makeTempDisk(kCreateDiskBytes);
    newStripeGroup();
  }
  void TearDown() override
  {
    dropStripeGroup();
    for (auto &p : paths)
      unlink(p.c_str());
    resetSGServices();
  }

  void newStripeGroup() { ASSERT_NO_FATAL_FAILURE(newCommandStripeGroup(&sg)); }
  void dropStripeGroup() { dropCommandStripeGroup(&sg); }
  void closeFS() { closeCreatedFS(sg); }

  std::string diskList() const { return paths[0] + ":file;" + paths[1] + ":file"; }

  // The command as the dispatcher calls it: argv[0] the tool's base name.
  Errno run(const std::vector<std::string> &args)
  {
    std::vector<char *> argv;
    for (const std::string &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    if (args[0] == "qxcrfs")
    {
      // The listing at the create's end asks for the tool's words.
      tool.answerYesNo(1);
      return runQXCreateFS(tool.fd(), sg, argc, argv.data(), 777);
    }
    return runQXDeleteFS(tool.fd(), sg, argc, argv.data());
  }
  std::string output()
  {
    std::string all;
    for (const std::string &l : tool.lines())
      all += l;
    return all;
  }

  std::vector<unsigned char> sector(int disk, int64_t n)
  {
    std::vector<unsigned char> b(512);
    int fd = open(paths[disk].c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, b.data(), b.size(), n * 512), 512);
    close(fd);
    return b;
  }
  static uint32_t word(const std::vector<unsigned char> &b, size_t at)
  {
    Be32 w;
    memcpy(&w, b.data() + at, sizeof w);
    return w.get();
  }
  static ::testing::AssertionResult holdsMarker(const std::vector<unsigned char> &b)
  {
    std::string text(reinterpret_cast<const char *>(b.data()));
    if (!std::regex_match(text, std::regex(std::string(InvalidatedMarkerText) +
                                           "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}\n")))
      return ::testing::AssertionFailure() << "text: " << text;
    for (size_t i = text.size() + 1; i < b.size(); i++)
      if (b[i] != 'i')
        return ::testing::AssertionFailure() << "byte " << i;
    return ::testing::AssertionSuccess();
  }
  // Sector 1 of the disk holds a disk descriptor naming the disk object.
  ::testing::AssertionResult holdsDiskDesc(int disk)
  {
    std::vector<unsigned char> b = sector(disk, DiskDescSector);
    Disk *d = sg->getDisk(disk);
    if (d == nullptr)
      return ::testing::AssertionFailure() << "no disk " << disk;
    if (word(b, offsetof(DiskDesc, magic)) != DiskDescMagic || word(b, offsetof(DiskDesc, version)) != 1 ||
        word(b, offsetof(DiskDesc, descLength)) != sizeof(DiskDesc))
      return ::testing::AssertionFailure() << "magic " << std::hex << word(b, 0);
    if (memcmp(b.data() + offsetof(DiskDesc, uid), &d->diskUID, sizeof d->diskUID) != 0 ||
        word(b, offsetof(DiskDesc, descAreaSector)) != static_cast<uint32_t>(d->descAreaStart) ||
        word(b, offsetof(DiskDesc, nDescAreaSectors)) != static_cast<uint32_t>(d->descAreaSectors))
      return ::testing::AssertionFailure() << "fields";
    for (size_t i = offsetof(DiskDesc, reserved); i < sizeof(DiskDesc); i++)
      if (b[i] != 0)
        return ::testing::AssertionFailure() << "reserved byte " << i;
    return ::testing::AssertionSuccess();
  }

  std::string paths[2];
  StripeGroup *sg = nullptr;
  CmdToolPeer tool;
};

// A create with a device and a disk list only: its output in order, the
// defaults in the descriptor, the disk descriptors on both disks.
TEST_F(CreateFSTest, CreateWritesTheDescriptorsAndPrintsItsSteps)
{
  ASSERT_EQ(run({"qxcrfs", "fs1", "-d", diskList()}), E_OK) << output();
  std::string out = output();
  char host[257] = "";
  (void)gethostname(host, sizeof host);
  std::string want = "\nThe following disks of fs1 will be formatted on node " + std::string(host) + ":\n    " +
                     paths[0] + ": size 65536 KB\n    " + paths[1] + ": size 65536 KB\nFormatting file system ...\n";
  EXPECT_EQ(out.rfind(want, 0), 0u) << out;
  EXPECT_NE(out.find("Completed creation of file system fs1.\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Completed creation"), out.size() - strlen("Completed creation of file system fs1.\n")) << out;

  const StripeGroupDesc &g = sg->sgDesc;
  EXPECT_EQ(g.curFmtVersion, 903);
  EXPECT_EQ(g.subblockSize, 8192);
  EXPECT_EQ(g.subblocksPerFullBlock, 32);
  EXPECT_EQ(g.logFileSize, 4194304 - LogFile::calcLogHeaderSize(sg));
  EXPECT_EQ(g.defaultMetadataReplicas, 1);
  EXPECT_EQ(g.defaultMaxMetadataReplicas, 2);
  EXPECT_EQ(g.defaultDataReplicas, 1);
  EXPECT_EQ(g.defaultMaxDataReplicas, 2);
  EXPECT_EQ(g.SMBCIFSSemantic, 0);
  EXPECT_EQ(g.AclSupport, 0);
  EXPECT_EQ(g.EnableDmapi, 0);
  EXPECT_EQ(g.diskAddrSize, 12);
  EXPECT_EQ(g.maxSGSnapItems, 31);
  EXPECT_EQ(g.maxSGPoolItems, 8);
  EXPECT_EQ(g.nReservedInodes, 6);
  EXPECT_EQ(g.sgDescAreaSize, 2089984);
  EXPECT_EQ(g.resIdFlags, 256u);
  EXPECT_EQ(g.blockMapType, 1);
  EXPECT_EQ(memcmp(&g.resIdStripeId, &sg->sgUid, sizeof sg->sgUid), 0);
  for (int i = 0; i < 2; i++)
    EXPECT_TRUE(holdsDiskDesc(i)) << i;
  EXPECT_EQ(sg->beingFormatted, 0);
  EXPECT_EQ(sg->formatted, 1);
  // The permission and the mutex were given back.
  EXPECT_EQ(sg->executingPgmsCounts[RunReqQxcrfs], 0);
  EXPECT_TRUE(sg->mountMutex.tryAcquire());
  sg->mountMutex.release();
}

// The descriptor copy for joining disks: whole sectors, the encoded
// length, and an image that decodes to the same descriptor; a descriptor
// that grows while the buffer is had gets a second, larger buffer.
int copyBuffers = 0;
StripeGroup *growSG = nullptr;
Buffer *growingBuffer(int bytes)
{
  if (copyBuffers++ == 0 && growSG != nullptr)
  {
    growSG->descMutex.acquire();
    // Eight more (empty) snapshot records: more than a sector.
    growSG->sgDesc.nSGSnapItems += 8;
    growSG->descMutex.release();
  }
  return newBuffer(bytes, btSgDesc, 1, nullptr, 0, 0);
}

TEST_F(CreateFSTest, TheDescriptorCopyHoldsTheWholeDescriptor)
{
  ASSERT_EQ(run({"qxcrfs", "fs1", "-d", diskList()}), E_OK) << output();
  for (bool grow : {false, true})
  {
    SCOPED_TRACE(grow);
    copyBuffers = 0;
    growSG = grow ? sg : nullptr;
    Buffer *(*saved)(int) = sgDescCopyBufferP;
    sgDescCopyBufferP = growingBuffer;
    int before = sg->sgDesc.calcSize(0);
    Buffer *bufP = nullptr;
    int len = 0;
    Errno err = makeSGDescCopy(sg, &bufP, &len);
    sgDescCopyBufferP = saved;
    ASSERT_EQ(err, E_OK);
    ASSERT_NE(bufP, nullptr);
    EXPECT_EQ(len, sg->sgDesc.calcSize(0));
    EXPECT_EQ(grow ? len > before : len == before, true) << before << " " << len;
    ASSERT_NE((before + 511) / 512 == (len + 511) / 512, grow);
    EXPECT_EQ(copyBuffers, grow ? 2 : 1);
    EXPECT_EQ(bufP->getDataLen() % 512, 0);
    EXPECT_GE(bufP->getDataLen(), len);
    StripeGroupDesc back;
    int consumed = 0;
    EXPECT_EQ(back.readFromBuf(dataOf(bufP), len,
                               &consumed, -1, sg),
              E_OK);
    const StripeGroupDesc &g = sg->sgDesc;
    // The copy's length is the encoding's rounded up to 4 bytes; the
    // decoding ends with the last section. (The empty snapshot record the
    // growing adds ends the decoding early.)
    if (!grow)
    {
      EXPECT_EQ(len, (consumed + 3) & ~3);
    }
    EXPECT_EQ(back.curFmtVersion, g.curFmtVersion);
    EXPECT_EQ(memcmp(&back.uid, &g.uid, sizeof g.uid), 0);
    EXPECT_EQ(back.nDiskDataItems, g.nDiskDataItems);
    EXPECT_EQ(back.subblockSize, g.subblockSize);
    EXPECT_EQ(back.logFileSize, g.logFileSize);
    EXPECT_EQ(back.blockMapType, g.blockMapType);
    EXPECT_EQ(back.nSGSnapItems, g.nSGSnapItems);
    EXPECT_EQ(back.inode0Addr.da[0].getSector(), g.inode0Addr.da[0].getSector());
    delete bufP;
    if (grow)
      sg->sgDesc.nSGSnapItems -= 8;
  }
}

// Disk paths of any length a descriptor's string holds (16 bits) go into
// the descriptor copy and come back whole, whatever their length leaves
// for the padding to 4 bytes; one byte more is refused. Real disks with
// paths of 38 and 27 characters, then the names of every other length in
// the descriptor itself.
TEST_F(CreateFSTest, DiskPathsOfEveryLengthSurviveTheDescriptorCopy)
{
  const size_t realLengths[2] = {38, 27};
  for (int i = 0; i < 2; i++)
  {
    ASSERT_LT(paths[i].size(), realLengths[i]);
    std::string longer = paths[i] + std::string(realLengths[i] - paths[i].size(), 'p');
    ASSERT_EQ(rename(paths[i].c_str(), longer.c_str()), 0) << longer;
    paths[i] = longer;
  }
  ASSERT_EQ(run({"qxcrfs", "fs1", "-d", diskList()}), E_OK) << output();
  SGDiskData *d = sg->sgDesc.diskDataPP[0];
  ASSERT_NE(d, nullptr);
  ASSERT_STREQ(d->devNameHintP, paths[0].c_str());
  ASSERT_STREQ(sg->sgDesc.diskDataPP[1]->devNameHintP, paths[1].c_str());
  char *const saved = d->devNameHintP;
  const struct
  {
    size_t length;
    Errno want;
  } cases[] = {{38, E_OK}, {1, E_OK}, {2, E_OK}, {3, E_OK}, {4, E_OK}, {255, E_OK}, {4095, E_OK},
               {0xFFFF, E_OK}, {0x10000, E_SGDESC_SHORT}};
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.length);
    const std::string name = c.length == 38 ? paths[0] : std::string(c.length, 'n');
    char *copy = strdup(name.c_str());
    ASSERT_NE(copy, nullptr);
    d->devNameHintP = copy;
    Buffer *bufP = nullptr;
    int len = 0;
    const Errno err = makeSGDescCopy(sg, &bufP, &len);
    d->devNameHintP = saved;
    free(copy);
    ASSERT_EQ(err, c.want);
    if (err != E_OK)
    {
      EXPECT_EQ(bufP, nullptr);
      continue;
    }
    ASSERT_NE(bufP, nullptr);
    StripeGroupDesc back;
    int consumed = 0;
    EXPECT_EQ(back.readFromBuf(dataOf(bufP),
                               bufP->getDataLen(), &consumed, -1, sg),
              E_OK);
    EXPECT_EQ(len, (consumed + 3) & ~3);
    ASSERT_EQ(back.nDiskDataItems, sg->sgDesc.nDiskDataItems);
    ASSERT_NE(back.diskDataPP[0], nullptr);
    ASSERT_NE(back.diskDataPP[1], nullptr);
    EXPECT_EQ(std::string(back.diskDataPP[0]->devNameHintP), name);
    EXPECT_STREQ(back.diskDataPP[1]->devNameHintP, paths[1].c_str());
    EXPECT_STREQ(back.diskDataPP[1]->driverTypeP, "file");
    back.recycle();
    delete bufP;
  }
}

// Replica counts outside 1 to 8 are refused where they enter (216, the
// usage), before any disk is touched: no maximum of 0 reaches the
// descriptor's maximum allowed replicas.
TEST_F(CreateFSTest, ReplicaCountsOutOfRangeAreRefusedAtTheOptions)
{
  for (const char *opt : {"-m", "-M", "-r", "-R"})
    for (const char *value : {"0", "9", "-1"})
    {
      SCOPED_TRACE(std::string(opt) + " " + value);
      EXPECT_EQ(run({"qxcrfs", "fs1", "-d", diskList(), opt, value}), 216) << output();
      EXPECT_EQ(sg->formatted, 0);
    }
  ASSERT_EQ(run({"qxcrfs", "fs1", "-d", diskList(), "-M", "1"}), E_OK) << output();
  EXPECT_EQ(sg->sgDesc.maxAllowedReplicas, 1);
}

// The final descriptor write fails: the disks are invalidated, the flags
// are clear, and a second create on the same stripe group succeeds.
TEST_F(CreateFSTest, AFailedFinalDescriptorWriteInvalidatesTheDisks)
{
  TriggerPoint::arm("createFSWriteDescFail", 1);
  EXPECT_EQ(run({"qxcrfs", "fs1", "-d", diskList()}), E_NO_REPLICA);
  std::string out = output();
  EXPECT_NE(out.find("Error writing file system descriptor for fs1.\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Completed creation"), std::string::npos) << out;
  for (int i = 0; i < 2; i++)
  {
    EXPECT_TRUE(holdsMarker(sector(i, 1))) << i;
    EXPECT_TRUE(holdsMarker(sector(i, 8))) << i;
  }
  EXPECT_EQ(sg->beingFormatted, 0);
  EXPECT_EQ(sg->formatted, 0);
  EXPECT_EQ(sg->sgOpen, 0);
  EXPECT_EQ(sg->executingPgmsCounts[RunReqQxcrfs], 0);

  dropStripeGroup();
  newStripeGroup();
  EXPECT_EQ(run({"qxcrfs", "fs1", "-d", diskList()}), E_OK) << output();
  for (int i = 0; i < 2; i++)
    EXPECT_TRUE(holdsDiskDesc(i)) << i;
}

// What the listings at the end of the creates were called with: how many,
// the last one's arguments joined by '|', and whether the caller still
// held the stripe group's "Mount/unmount SG" mutex and its permission to
// run a create.
struct ListingRecord
{
  int calls = 0;
  std::string args;
  bool mountMutexHeld = false;
  int createsRunning = 0;
} listings;

void recordListing(StripeGroup *sgP, int argc, char **argv)
{
  listings.calls++;
  listings.args.clear();
  for (int i = 0; i < argc; i++)
    listings.args += (i > 0 ? "|" : "") + std::string(argv[i]);
  listings.mountMutexHeld = sgP != nullptr && sgP->mountMutex.isLockedByCaller();
  listings.createsRunning = sgP != nullptr ? sgP->executingPgmsCounts[RunReqQxcrfs] : 0;
}

// Every create that got past its first check lists the disks out of their
// normal state ("-x") at its end: after a parse that succeeded, with the
// permission and the mutex still held; after one that failed, with
// neither.
TEST_F(CreateFSTest, EveryCreateEndsByListingTheDisksOutOfTheirNormalState)
{
  struct Case
  {
    const char *what;
    std::vector<std::string> extra;
    const char *trigger;
    Errno rc;
    bool parsed;
  } cases[] = {
    {"a refused option", {"-n", "0"}, nullptr, 216, false},
    {"a failed final descriptor write", {}, "createFSWriteDescFail", E_NO_REPLICA, true},
    {"a create that completes", {}, nullptr, E_OK, true},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    // Each on a stripe group of its own, as the dispatcher makes one
    // after a create that failed.
    dropStripeGroup();
    newStripeGroup();
    if (c.trigger != nullptr)
      TriggerPoint::arm(c.trigger, 1);
    std::vector<std::string> args = {"qxcrfs", "fs1", "-d", diskList()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    listings = ListingRecord();
    listDiskObserverP = recordListing;
    EXPECT_EQ(run(args), c.rc) << output();
    listDiskObserverP = nullptr;
    EXPECT_EQ(listings.calls, 1);
    EXPECT_EQ(listings.args, "||-x");
    EXPECT_EQ(listings.mountMutexHeld, c.parsed);
    EXPECT_EQ(listings.createsRunning, c.parsed ? 1 : 0);
    EXPECT_EQ(sg->executingPgmsCounts[RunReqQxcrfs], 0);
  }
}

// A create of a file system that is mounted here or has another use is
// refused with message 139 and 16 before anything reaches the disks, and
// gives back its permission and the being-formatted flag.
TEST_F(CreateFSTest, ACreateOfAFileSystemInUseLeavesTheDisksUntouched)
{
  struct
  {
    const char *name;
    int uses;
    int mounted;
  } cases[] = {{"another use", 2, 0}, {"mounted here", 1, 1}};
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    SGTableMutex().acquire();
    sg->useCount = c.uses;
    SGTableMutex().release();
    sg->mountedHere = c.mounted;
    EXPECT_EQ(run({"qxcrfs", "fs1", "-d", diskList()}), E_BUSY);
    sg->mountedHere = 0;
    SGTableMutex().acquire();
    sg->useCount = 1;
    SGTableMutex().release();
    const std::string out = output();
    EXPECT_NE(out.find("fs1 is still in use.\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Formatting file system"), std::string::npos) << out;
    for (int i = 0; i < 2; i++)
      for (int64_t s : {int64_t{1}, int64_t{8}})
        EXPECT_EQ(sector(i, s), std::vector<unsigned char>(512, 0)) << i << " sector " << s;
    EXPECT_EQ(sg->beingFormatted, 0);
    EXPECT_EQ(sg->formatted, 0);
    EXPECT_EQ(sg->executingPgmsCounts[RunReqQxcrfs], 0);
  }
  // Nothing was left behind: the create then runs.
  EXPECT_EQ(run({"qxcrfs", "fs1", "-d", diskList()}), E_OK) << output();
  for (int i = 0; i < 2; i++)
    EXPECT_TRUE(holdsDiskDesc(i)) << i;
}

// The delete: an extra argument is refused before the permission, a
// second use of the stripe group refuses it with the disks intact, and a
// delete invalidates both disks, after which a create starts clean.
TEST_F(CreateFSTest, DeleteRefusesAndInvalidates)
{
  ASSERT_EQ(run({"qxcrfs", "fs1", "-d", diskList()}), E_OK) << output();
  (void)output();
  // A program holding its permission would make a delete that asked for
  // one fail with another error.
  ASSERT_EQ(getPermissionToRun(sg, -1, 12), E_OK);
  EXPECT_EQ(run({"qxdelfs", "fs1", "extra"}), E_INVAL);
  std::string out = output();
  EXPECT_NE(out.find("Too many arguments specified.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Usage: qxdelfs Device\n"), std::string::npos) << out;
  relPermissionToRun(sg, -1, 12);

  SGTableMutex().acquire();
  sg->useCount = 2;
  SGTableMutex().release();
  EXPECT_EQ(run({"qxdelfs", "fs1"}), E_BUSY);
  EXPECT_NE(output().find("fs1 is still in use.\n"), std::string::npos);
  SGTableMutex().acquire();
  sg->useCount = 1;
  SGTableMutex().release();
  for (int i = 0; i < 2; i++)
    EXPECT_TRUE(holdsDiskDesc(i)) << i;

  closeFS();
  EXPECT_EQ(run({"qxdelfs", "fs1"}), E_OK);
  out = output();
  std::string want = "All data on following disks of fs1 will be destroyed:\n    " + paths[0] + "\n    " + paths[1] +
                     "\nCompleted deletion of file system fs1.\n";
  EXPECT_EQ(out, want);
  for (int i = 0; i < 2; i++)
    EXPECT_TRUE(holdsMarker(sector(i, 1))) << i;
  EXPECT_EQ(sg->formatted, 0);
  EXPECT_EQ(sg->sgOpen, 0);
  EXPECT_EQ(sg->executingPgmsCounts[RunReqQxdelfs], 0);

  dropStripeGroup();
  newStripeGroup();
  EXPECT_EQ(run({"qxcrfs", "fs1", "-d", diskList()}), E_OK) << output();
}

}  // namespace
