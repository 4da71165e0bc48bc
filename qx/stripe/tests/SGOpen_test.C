// Opening a stripe group over 64 MiB file disks: the descriptor read from
// the "disks=" seeds, the Disk objects opened at most eight at a time
// (counted by the disk layer), unavailable and missing disks, the name
// check, the device node check, the "disks=" parser and the excluded-disk
// file.
#include "qx/stripe/tests/sgDescDiskFixture.h"

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>

#include "qx/cfgmgr/tests/cfgTestSupport.h"
#include "qx/disk/NsdClientDisk.h"
#include "qx/tasking/Thread.h"
#include "qx/stripe/SGOpen.h"
#include "tests/support/Eventually.h"

namespace {

// NSDs whose local device is a file of the test; opens wait at a gate
// while it is closed.
struct GatedNsd
{
  static inline std::map<std::string, std::string> paths;
  static inline std::mutex m;
  static inline std::condition_variable cv;
  static inline bool closed = false;

  static Errno open(ClusterConfiguration *, const char *name, int, NsdClientDisk **cpp)
  {
    auto it = paths.find(name);
    if (it == paths.end())
      return E_NODEV;
    {
      std::unique_lock<std::mutex> l(m);
      cv.wait(l, [] { return !closed; });
    }
    auto *c = new NsdClientDisk();
    c->localServer = 1;
    c->nServers = 1;
    c->priServerDefined = 1;
    snprintf(c->localDevName, sizeof c->localDevName, "%s", it->second.c_str());
    snprintf(c->localDevType, sizeof c->localDevType, "file");
    *cpp = c;
    return E_OK;
  }
  static void close(NsdClientDisk *c) { delete c; }
  static void setGate(bool isClosed)
  {
    std::lock_guard<std::mutex> l(m);
    closed = isClosed;
    cv.notify_all();
  }
};

class OpenSGTest : public SGDescDiskTest
{
 protected:
  void TearDown() override
  {
    nsdClientOps = {nsdOpenNone, nsdCloseNone, nsdDoIONone, getNsdInfoNone, nsdLookupNone};
    GatedNsd::paths.clear();
    GatedNsd::setGate(false);
    SGDescDiskTest::TearDown();
  }
  // The stripe group over n disks, named as the configuration names it,
  // closed again: no Disk objects, the mount options and mount point
  // cached, the local device "/dev/null".
  void closedGroup(int n)
  {
    std::vector<FixtureDisk> disks;
    for (int i = 0; i < n; i++)
      disks.push_back({i + 1, 1});
    build(disks);
    char *name = strdup("fs1");
    ASSERT_NE(name, nullptr);
    free(sg->sgDesc.sgdNameP);
    sg->sgDesc.sgdNameP = name;
    sg->sgDesc.configVersion++;
    ASSERT_EQ(sg->sgDesc.writeSGDesc(sg, SGDescWriteAll), E_OK);
    for (int i = 0; i < n; i++)
    {
      dropTestDisk(sg->getDisk(i));
      sg->diskPP[i] = nullptr;
    }
    sg->sgOpen = 0;
    std::string opts = "disks=";
    for (int i = 0; i < n; i++)
      opts += paths[i] + ":file;";
    opts += ",useNSDserver=asneeded";
    setOptions(opts);
    sg->mountPointP = sgSharedCopy("/kova/fs1");
    ASSERT_EQ(sg->setLocalName("/dev/null"), E_OK);
  }
  void setOptions(const std::string &opts)
  {
    sgSharedFree(sg->mountOptionsP.get());
    sg->mountOptionsP = sgSharedCopy(opts.c_str());
    sg->useNsdServer = NsdAccessUnknown;
  }
  Errno openCaptured(int flags, std::string *said)
  {
    fflush(stdout);
    fflush(stderr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Errno err = sg->openSG(1, flags);
    fflush(stdout);
    fflush(stderr);
    std::string o = testing::internal::GetCapturedStdout();
    std::string e = testing::internal::GetCapturedStderr();
    *said = o + e;
    return err;
  }
};

TEST_F(OpenSGTest, ReadsTheDescriptorFromTheSeedsAndOpensEveryDisk)
{
  closedGroup(3);
  StripeGroupDesc expect;
  ASSERT_EQ(decodeArea(0, &expect), E_OK);
  sg->sgDesc.recycle();
  // The options come from the configuration this time.
  InstallDir inst;
  inst.script("bxcommon", "#!/bin/sh\necho '" + std::string(sg->mountOptionsP.get()) + "'\necho '/kova/fs1:'\n");
  sgSharedFree(sg->mountOptionsP.get());
  sg->mountOptionsP = nullptr;
  std::string said;
  ASSERT_EQ(openCaptured(OpenSGReadDesc | OpenSGListUnavailable, &said), E_OK) << said;
  EXPECT_TRUE(sg->sgDesc == expect);
  EXPECT_EQ(sg->sgOpen, 1);
  EXPECT_EQ(sg->formatted, 1);
  EXPECT_EQ(sg->keepObject, 1);
  EXPECT_EQ(sg->useNsdServer, NsdAccessAsNeeded);
  EXPECT_STREQ(sg->localDevNameP.get(), "null");
  for (int i = 0; i < 3; i++)
  {
    ASSERT_NE(sg->getDisk(i), nullptr);
    EXPECT_TRUE(sg->getDisk(i)->isOnline());
  }
  // Open already: nothing changes.
  Disk *d0 = sg->getDisk(0);
  EXPECT_EQ(sg->openSG(1, OpenSGReadDesc), E_OK);
  EXPECT_EQ(sg->getDisk(0), d0);
  expect.recycle();
}

TEST_F(OpenSGTest, TwentyDisksOpenAtMostEightAtATime)
{
  closedGroup(20);
  for (int i = 0; i < 20; i++)
  {
    std::string name = "nsd" + std::to_string(i);
    GatedNsd::paths[name] = paths[i];
    ASSERT_EQ(replaceString(&rec(i)->devNameHintP, name.c_str()), E_OK);
    ASSERT_EQ(replaceString(&rec(i)->driverTypeP, "nsd"), E_OK);
  }
  nsdClientOps = {GatedNsd::open, GatedNsd::close, nsdDoIONone, getNsdInfoNone, nsdLookupNone};
  GatedNsd::setGate(true);
  Disk::resetOpenCounters();
  // The opener is a daemon thread, as in the daemon.
  struct Run
  {
    StripeGroup *sg;
    Errno err = -1;
    int done = 0;
  } run{sg};
  ASSERT_NE(newThread(59, [](void *p) {
              Run *r = static_cast<Run *>(p);
              r->err = r->sg->openSG(-1, 0);
              __atomic_store_n(&r->done, 1, __ATOMIC_SEQ_CST);
            }, &run), nullptr);
  bool eight = eventually([] { return __atomic_load_n(&Disk::opensInFlight, __ATOMIC_SEQ_CST) >= 8; });
  GatedNsd::setGate(false);
  ASSERT_TRUE(eventually([&] { return __atomic_load_n(&run.done, __ATOMIC_SEQ_CST) != 0; }));
  Errno err = run.err;
  EXPECT_TRUE(eight);
  EXPECT_EQ(err, E_OK);
  EXPECT_EQ(Disk::opensInFlightPeak, 8);
  EXPECT_EQ(Disk::opensDone, 20);
  for (int i = 0; i < 20; i++)
    EXPECT_TRUE(sg->getDisk(i) != nullptr && sg->getDisk(i)->isOnline()) << i;
}

TEST_F(OpenSGTest, UnavailableAndMissingDisks)
{
  closedGroup(3);
  rec(1)->availability = DiskUnavailable;
  ASSERT_EQ(unlink(paths[2].c_str()), 0);
  struct Report
  {
    int count = 0;
    std::vector<int> indices;
  };
  static Report report;
  report = {};
  sgMgrRequests.diskFailed = [](StripeGroup *, int count, const int *idx, const Errno *) {
    report.count++;
    report.indices.assign(idx, idx + count);
    return E_OK;
  };
  Disk::resetOpenCounters();
  std::string said;
  ASSERT_EQ(openCaptured(OpenSGListUnavailable, &said), E_OK) << said;
  // The Unavailable disk has its Disk object but no open.
  ASSERT_NE(sg->getDisk(1), nullptr);
  EXPECT_FALSE(sg->getDisk(1)->isOnline());
  EXPECT_EQ(Disk::opensDone, 2);
  EXPECT_NE(said.find("Unavailable disk: " + paths[1]), std::string::npos) << said;
  EXPECT_NE(said.find("Warning: mount detected unavailable disks."), std::string::npos) << said;
  // The missing file is reported once.
  EXPECT_EQ(report.count, 1);
  EXPECT_EQ(report.indices, std::vector<int>{2});
}

TEST_F(OpenSGTest, RefusedOpens)
{
  struct Case
  {
    const char *what;
    std::function<void()> prepare;
    int flags;
    Errno err;
    const char *message;
  } cases[] = {
    {"descriptor not read and not to be read", [this] { sg->sgDesc.recycle(); }, 0, E_NOTREADY, ""},
    {"name on the descriptor differs",
     [this] {
       char *name = strdup("other");
       free(sg->sgDesc.sgdNameP);
       sg->sgDesc.sgdNameP = name;
     },
     0, E_SGDESC_NOTFMT, "File system name \"fs1\" does not match descriptor \"other\"."},
    {"no device node", [this] { ASSERT_EQ(sg->setLocalName("/dev/kova-no-such-node"), E_OK); }, 0, E_NOENT,
     "Unable to find /dev/kova-no-such-node device."},
    {"device node not a device (a directory)", [this] { ASSERT_EQ(sg->setLocalName("/dev/shm"), E_OK); }, 0, E_NODEV,
     "must be a char or block special device."},
    {"no disks= item", [this] { sg->sgDesc.recycle(); setOptions("useNSDserver=always"); }, OpenSGReadDesc,
     E_INVAL, "No disks= list found in mount options."},
    {"empty disks= list", [this] { sg->sgDesc.recycle(); setOptions("disks=,rw"); }, OpenSGReadDesc, E_INVAL,
     "No disks found in disks= list."},
    {"a clause without a name",
     [this] { sg->sgDesc.recycle(); setOptions("disks=" + paths[0] + ":file;;" + paths[1]); }, OpenSGReadDesc,
     E_INVAL, "No disk name found in a clause of the disks= list."},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    closedGroup(3);
    c.prepare();
    std::string said;
    EXPECT_EQ(openCaptured(c.flags, &said), c.err);
    EXPECT_NE(said.find(c.message), std::string::npos) << said;
    EXPECT_EQ(sg->sgOpen, 0);
    TearDown();
    SetUp();
  }
}

TEST_F(OpenSGTest, AnInterruptedRenameOnTheManagerRevertsToTheConfiguredName)
{
  closedGroup(3);
  char *name = strdup("renamed");
  free(sg->sgDesc.sgdNameP);
  sg->sgDesc.sgdNameP = name;
  sg->sgDesc.sgnameChgInProgress = 1;
  int version = sg->sgDesc.qxchfsVersion;
  sg->myAddr = NodeAddr(5);
  sgServices.getMgrAddr = [](StripeGroup *) { return NodeAddr(5); };
  static int writes;
  writes = 0;
  sgServices.writeSGDescAndBcast = [](StripeGroup *, int) {
    writes++;
    return E_OK;
  };
  std::string said;
  ASSERT_EQ(openCaptured(0, &said), E_OK) << said;
  EXPECT_STREQ(sg->sgDesc.sgdNameP, "fs1");
  EXPECT_EQ(sg->sgDesc.qxchfsVersion, version + 1);
  EXPECT_EQ(sg->sgDesc.sgnameChgInProgress, 0);
  EXPECT_EQ(writes, 1);
}

TEST(OpenSGDisksOptionTest, Clauses)
{
  nsdClientOps.nsdLookup = [](const char *name) { return std::string(name) == "nsd1"; };
  struct Case
  {
    const char *options;
    std::vector<std::string> seeds;  // "name type size"
  } cases[] = {
    {"disks=/dev/x:nsd:4096", {"x nsd 4096"}},
    {"rw,disks=a;b;,useNSDserver=never", {"a disk 512", "b disk 512"}},
    {"disks=nsd1;sdc::", {"nsd1 nsd 512", "sdc disk 512"}},
    {"disks=/t/d1:file;/t/d2:file:512:extra", {"/t/d1 file 512", "/t/d2 file 512"}},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.options);
    char work[1025];
    int n = 0;
    StripeGroupDesc::SeedDiskInfo *seeds = nullptr;
    ASSERT_EQ(parseMInfoForDisks(c.options, nullptr, work, &n, &seeds, -1), E_OK);
    std::vector<std::string> got;
    for (int i = 0; i < n; i++)
      got.push_back(std::string(seeds[i].name) + " " + seeds[i].driverType + " " +
                    std::to_string(seeds[i].sectorSize));
    EXPECT_EQ(got, c.seeds);
    free(seeds);
  }
  nsdClientOps.nsdLookup = nsdLookupNone;
}

// A sector size that is not a power of two from 512 to 8192, or not a
// plain decimal number, refuses the whole list with 22 and a message
// naming the field; nothing of the list is handed out.
TEST(OpenSGDisksOptionTest, BadSectorSizesAreRefused)
{
  const char *bad[] = {"0",   "-512", "1000", "1536", "256", "16384", "abc", "512x", " 512",
                       "+512", "0x200", "99999999999999999999", "4294967808", "512 "};
  for (const char *size : bad)
  {
    SCOPED_TRACE(size);
    std::string options = std::string("disks=a;b:disk:") + size + ";c";
    char work[1025];
    int n = 0;
    StripeGroupDesc::SeedDiskInfo *seeds = reinterpret_cast<StripeGroupDesc::SeedDiskInfo *>(work);
    fflush(stderr);
    testing::internal::CaptureStderr();
    Errno err = parseMInfoForDisks(options.c_str(), nullptr, work, &n, &seeds, 2);
    fflush(stderr);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, E_INVAL);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(seeds, nullptr);
    EXPECT_NE(said.find(std::string("Sector size ") + size + " of disk b"), std::string::npos) << said;
  }
  // The bounds themselves are sizes.
  for (const char *good : {"512", "8192", "1024:more"})
  {
    SCOPED_TRACE(good);
    std::string options = std::string("disks=b:disk:") + good;
    char work[1025];
    int n = 0;
    StripeGroupDesc::SeedDiskInfo *seeds = nullptr;
    ASSERT_EQ(parseMInfoForDisks(options.c_str(), nullptr, work, &n, &seeds, 2), E_OK);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(seeds[0].sectorSize, atoi(good));
    free(seeds);
  }
}

TEST_F(OpenSGTest, ExcludedDiskFile)
{
  closedGroup(3);
  char dir[] = "/tmp/kova-excl-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const char *saved = exclDiskFileDir;
  exclDiskFileDir = dir;
  std::string file = std::string(dir) + "/exclDiskFile.fs1";
  // Missing: no exclusions, no message.
  EXPECT_EQ(sg->cacheExclDiskList(1), E_OK);
  EXPECT_EQ(sg->nExclDisks, 0);
  {
    std::ofstream f(file);
    f << "# a comment\n\n  " << paths[1] << "\ta remark\n\tsdq\n";
  }
  InstallDir inst;
  inst.script("bxcommon", "#!/bin/sh\necho 'disks=" + paths[0] + ":file,exclDisks=yes'\necho '/kova/fs1:'\n");
  sgSharedFree(sg->mountOptionsP.get());
  sg->mountOptionsP = nullptr;
  EXPECT_EQ(sg->cacheMountOptions(-1, 1, 0), E_OK);
  ASSERT_EQ(sg->nExclDisks, 2);
  EXPECT_STREQ(sg->exclDisksPP.get()[0], paths[1].c_str());
  EXPECT_STREQ(sg->exclDisksPP.get()[1], "sdq");
  EXPECT_TRUE(sg->isDiskExcluded(paths[1].c_str()));
  EXPECT_TRUE(sg->isDiskExcluded("/dev/sdq"));
  EXPECT_FALSE(sg->isDiskExcluded(paths[0].c_str()));
  // The excluded replica: its weight counts once every other was read.
  StripeGroupDesc back;
  StripeGroupDesc::SeedDiskInfo seed = {paths[0].c_str(), "file", 512};
  fflush(stdout);
  testing::internal::CaptureStdout();
  Errno err = back.readSGDesc(1, &seed, sg, 1, 0, nullptr, -1);
  std::string said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(err, E_OK);
  EXPECT_NE(said.find("The file system descriptor quorum has been overridden."), std::string::npos) << said;
  EXPECT_NE(said.find("The descriptor replica on disk " + paths[1] + " has been excluded."), std::string::npos)
    << said;
  back.recycle();
  // A file that cannot be opened.
  chmod(file.c_str(), 0);
  if (access(file.c_str(), R_OK) != 0)
  {
    fflush(stderr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sg->cacheExclDiskList(1), 13);
    std::string e = testing::internal::GetCapturedStderr();
    EXPECT_NE(e.find("Error opening the exclusion disk file"), std::string::npos) << e;
  }
  unlink(file.c_str());
  rmdir(dir);
  exclDiskFileDir = saved;
}

}  // namespace
