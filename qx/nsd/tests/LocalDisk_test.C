// Finding NSDs on local devices (disk files here): the descriptor and
// marker writers, the device list, the hints file, the stand-alone and the
// batched search, and the listing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "qx/cfgmgr/tests/cfgTestSupport.h"
#include "qx/cfgmgr/tests/testNodes.h"
#include "qx/disk/diskdescr.h"
#include "qx/nsd/LocalDisk.h"
#include "qx/nsd/NsdDiskConfig.h"
#include "qx/tasking/tests/daemonTestSupport.h"

namespace {

std::string readFile(const std::string &path)
{
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class LocalDiskTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    InstallDir::interfaces({"127.0.0.1", "10.0.0.1"});
    t = std::make_unique<TestCluster>();
    t->addSelf("10.0.0.1");
    mkdir((inst.dir + "/gen").c_str(), 0755);
    hintsDir = inst.dir + "/gen";
    savedHints = nsdHintsDir;
    nsdHintsDir = hintsDir.c_str();
    // The discovery program prints "devices" and logs each run.
    inst.script("bxdevdiscover", "#!/bin/sh\necho run >> " + inst.dir + "/runs\ncat " + inst.dir + "/devices\n");
    inst.script("bxcommon", "#!/bin/sh\n[ \"$1\" = getNsdData ] && cat " + inst.dir + "/nsddata\nexit 0\n");
    NsdDiskConfig::classInit();
  }
  void TearDown() override
  {
    NsdDiskConfig::classTerm();
    nsdHintsDir = savedHints;
    t.reset();
  }
  // A 64 KiB disk file, with an NSD descriptor when id is given.
  std::string disk(const std::string &name, const char *id)
  {
    std::string path = inst.dir + "/" + name;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, 65536), 0);
    close(fd);
    if (id != nullptr)
    {
      nsd_disk_desc_t d = {};
      d.magic.set(NsdDescMagic);
      d.version.set(1);
      d.descLength.set(512);
      NsdId nid;
      EXPECT_TRUE(nid.parse(id));
      memcpy(d.nsdId, nid.b, 8);
      long size = 0;
      int step = 0;
      EXPECT_EQ(setDescOnDev(path.c_str(), &d, &size, &step), E_OK);
    }
    return path;
  }
  std::string hints() { return readFile(hintsDir + "/nsdmap"); }
  int runs()
  {
    std::string r = readFile(inst.dir + "/runs");
    return static_cast<int>(std::count(r.begin(), r.end(), '\n'));
  }

  InstallDir inst;
  std::unique_ptr<TestCluster> t;
  std::string hintsDir;
  const char *savedHints = nullptr;
};

TEST_F(LocalDiskTest, DescriptorAndMarkerWriters)
{
  std::string p = disk("d1", "D2D2D2D211111111");
  std::string bytes = readFile(p);
  EXPECT_EQ(static_cast<uint8_t>(bytes[1024]), 0xD2);
  EXPECT_EQ(static_cast<uint8_t>(bytes[1025]), 0x93);
  EXPECT_EQ(static_cast<uint8_t>(bytes[1026]), 0x85);
  EXPECT_EQ(static_cast<uint8_t>(bytes[1027]), 0x78);
  NsdId id;
  long size = 0;
  int step = 0;
  ASSERT_EQ(getPvidOnDev(p.c_str(), &id, &size, &step), E_OK);
  EXPECT_EQ(size, 128);
  char hex[17];
  EXPECT_STREQ(id.toHex(hex), "D2D2D2D211111111");

  ASSERT_EQ(setVMIDOnDev(p.c_str(), 0, &step), E_OK);
  bytes = readFile(p);
  EXPECT_EQ(bytes.substr(3584, 4), "_LVM");
  EXPECT_EQ(static_cast<uint8_t>(bytes[3584 + 6]), 0x7D);
  EXPECT_EQ(static_cast<uint8_t>(bytes[3584 + 60]), 0x7D);
  ASSERT_EQ(setVMIDOnDev(p.c_str(), 1, &step), E_OK);
  EXPECT_EQ(readFile(p).substr(3584, 512), std::string(512, '\0'));

  // No magic: 19.  Unreadable for writing: step 2101.  Too short: 2204.
  std::string blank = disk("blank", nullptr);
  EXPECT_EQ(getPvidOnDev(blank.c_str(), &id, &size, &step), 19);
  chmod(blank.c_str(), 0444);
  nsd_disk_desc_t d = {};
  if (geteuid() != 0)
  {
    EXPECT_NE(setDescOnDev(blank.c_str(), &d, &size, &step), E_OK);
    EXPECT_EQ(step, StepOpenWrite);
  }
  std::string shortFile = inst.dir + "/short";
  std::ofstream(shortFile) << "x";
  EXPECT_EQ(getPvidOnDev(shortFile.c_str(), &id, &size, &step), E_INVAL);
  EXPECT_EQ(step, StepShortRead);
  EXPECT_NE(getPvidOnDev((inst.dir + "/none").c_str(), &id, &size, &step), E_OK);
  EXPECT_EQ(step, StepOpenRead);
}

TEST_F(LocalDiskTest, DeviceListAndListing)
{
  std::string a = disk("a", "0000000100000001");
  std::string b = disk("b", nullptr);
  inst.write("devices", "# comment\n\n" + a + " generic\n" + b + " generic\nnotype\n");
  LocalDisk *list = nullptr;
  ASSERT_EQ(getLocalDisks(&list, 0), E_OK);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(std::string(list->devName), a);
  ASSERT_NE(list->nextP->nextP, nullptr);
  EXPECT_STREQ(list->nextP->nextP->devName, "/dev/notype");
  EXPECT_STREQ(list->nextP->nextP->devType, "");
  deleteLocalDisks(list);

  testing::internal::CaptureStdout();
  int step = 0;
  ASSERT_EQ(listAllNsds(&step, 0), E_OK);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "0000000100000001 " + a + " generic\n");
}

TEST_F(LocalDiskTest, StandAloneSearchKeepsHintsCurrent)
{
  std::string a = disk("a", "0000000100000001");
  std::string b = disk("b", "0000000100000002");
  inst.write("devices", a + " generic\n" + b + " generic\n");
  NsdId id2;
  ASSERT_TRUE(id2.parse("0000000100000002"));
  char dev[1024] = "";
  long size = 0;
  int step = 0;
  ASSERT_EQ(findDiskForPvid(dev, id2, &size, "generic", &step), E_OK);
  EXPECT_EQ(std::string(dev), b);
  EXPECT_EQ(hints(), "0000000100000001 " + a + " generic\n0000000100000002 " + b + " generic\n");

  // The NSD moves from b to c: the hints file names only c afterwards.  It
  // is written as "nsdmap.new<pid>" and renamed over the old one: a stale
  // file of that name is replaced and gone afterwards.
  std::string fresh = hintsDir + "/nsdmap.new" + std::to_string(getpid());
  inst.write("gen/nsdmap.new" + std::to_string(getpid()), "stale\n");
  ASSERT_EQ(access(fresh.c_str(), F_OK), 0);
  std::string c = disk("c", "0000000100000002");
  disk("b", nullptr);
  inst.write("devices", a + " generic\n" + b + " generic\n" + c + " generic\n");
  dev[0] = '\0';
  ASSERT_EQ(findDiskForPvid(dev, id2, &size, "generic", &step), E_OK);
  EXPECT_EQ(std::string(dev), c);
  std::string h = hints();
  EXPECT_EQ(h.find(" " + b + " "), std::string::npos) << h;
  EXPECT_NE(h.find("0000000100000002 " + c + " generic"), std::string::npos) << h;
  EXPECT_EQ(h.find("stale"), std::string::npos) << h;
  // No temporary file is left behind.
  EXPECT_NE(access((hintsDir + "/nsdmap").c_str(), F_OK), -1);
  EXPECT_EQ(access(fresh.c_str(), F_OK), -1);
  NsdId none;
  ASSERT_TRUE(none.parse("0000000900000009"));
  dev[0] = '\0';
  EXPECT_EQ(findDiskForPvid(dev, none, &size, "generic", &step), 19);
  EXPECT_EQ(step, StepNsdNotFound);
}

TEST_F(LocalDiskTest, BatchReadsEachDeviceOnce)
{
  std::string a = disk("a", "0000000100000001");
  std::string b = disk("b", "0000000100000002");
  std::string x = disk("x", nullptr);
  inst.write("devices", x + " generic\n" + a + " generic\n" + b + " generic\n");
  inst.write("nsddata", "n1:0000000100000001:generic::10.0.0.1\nn2:0000000100000002:generic::10.0.0.1\n");
  int serves = 0;
  ASSERT_EQ(NsdDiskConfig::readConfig(&serves), E_OK);
  NsdDiskConfig *n1 = NsdDiskConfig::nsdLookup(t->cc, "n1");
  NsdDiskConfig *n2 = NsdDiskConfig::nsdLookup(t->cc, "n2");
  // Every open of a device is seen: each is read by one thread at most.
  int watch = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  std::map<int, std::string> devOf;
  for (const std::string &dev : {x, a, b})
  {
    int wd = inotify_add_watch(watch, dev.c_str(), IN_OPEN);
    ASSERT_GE(wd, 0);
    devOf[wd] = dev;
  }
  NsdDiskConfig::beginOpen();
  Errno e1 = E_INVAL, e2 = E_INVAL;
  Job j1([&] { e1 = n1->setLocalDevName(0); });
  Job j2([&] { e2 = n2->setLocalDevName(0); });
  j1.start();
  j2.start();
  j1.done.wait();
  j2.done.wait();
  EXPECT_EQ(runs(), 1);  // one device list for the batch
  std::map<std::string, int> opens;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;)
    for (ssize_t at = 0; at < n;)
    {
      const auto *ev = reinterpret_cast<const inotify_event *>(events + at);
      opens[devOf[ev->wd]]++;
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  close(watch);
  EXPECT_LE(opens[x], 1);
  EXPECT_EQ(opens[a], 1);
  EXPECT_EQ(opens[b], 1);
  NsdDiskConfig::endOpen();
  EXPECT_EQ(e1, E_OK);
  EXPECT_EQ(e2, E_OK);
  EXPECT_EQ(std::string(n1->localDevNameP), a);
  EXPECT_EQ(std::string(n2->localDevNameP), b);
  EXPECT_EQ(hints(), "0000000100000001 " + a + " generic\n0000000100000002 " + b + " generic\n");
  // A wexd entry is never searched.
  Errno err = E_OK;
  NsdDiskConfig w("w", NsdId(), t->cc, "", "wexd", &err);
  EXPECT_EQ(w.setLocalDevName(0), 19);
}

}  // namespace
