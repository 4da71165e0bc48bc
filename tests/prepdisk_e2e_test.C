// The disk preparation tool in a node, on disk files attached to it: NSD
// identities (their bytes, the sequence file, replacing and keeping them),
// the election sectors as the disk election reads them, the listing, the
// move of a file system descriptor, and the refusals of bad input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qx/cfgmgr/PaxosDisk.h"
#include "qx/classes/basic/Checksum.h"
#include "qx/disk/diskdescr.h"
#include "qx/stripe/SGDescHeader.h"
#include "tests/support/TestNode.h"

namespace {

const long long kDiskBytes = 8LL << 20;
const long kPaxosByte = 4090L * 512;

// The fields of a result line "qxpreparedisk:...:".
std::vector<std::string> resultFields(const std::string &out)
{
  size_t at = out.rfind("qxpreparedisk:");
  std::vector<std::string> f;
  if (at == std::string::npos)
    return f;
  std::string line = out.substr(at, out.find('\n', at) - at);
  std::stringstream s(line);
  std::string w;
  while (std::getline(s, w, ':'))
    f.push_back(w);
  return f;
}

// A voter of the disk election over an area read from a disk file.
class AreaVoter : public PaxosDisk
{
 public:
  explicit AreaVoter(int32_t node) : PaxosDisk(kindTiebreaker, node) {}
  const char *getName() const override { return "area"; }
  Errno pxOpen(bool, char *) override { return E_OK; }
  void pxClose() override {}
  void setActive(const int32_t *, int) override {}
  Errno pxReadAllSectors(uint8_t *, Errno *) override { return E_INVAL; }
  Errno pxWriteMySector(uint8_t *, Errno *) override { return E_INVAL; }
};

class PrepareDiskTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    dir = "/tmp/kova-prepdisk-" + std::to_string(getpid());
    ASSERT_EQ(runCommand("rm -rf " + dir + " && mkdir -p " + dir).rc, 0);
    std::string args;
    for (const char *d : {"d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "small"})
    {
      std::string path = dir + "/" + d;
      int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, strcmp(d, "small") == 0 ? 1100 : kDiskBytes), 0);
      close(fd);
      args += std::string(args.empty() ? "" : " ") + "--disk " + path;
    }
    ASSERT_TRUE(node.start(args));
    node.writeVar("disc.tmp", "#!/bin/sh\nfor d in 1 2 3 4 5 6 7 8; do echo /dev/d$d generic; done\n", true);
    node.exec("mv /var/brix/disc.tmp /opt/brix/bin/bxdevdiscover");
  }
  void TearDown() override
  {
    node.stop();
    runCommand("rm -rf " + dir);
  }
  RunResult prep(const std::string &args) { return node.exec(TestNode::bin("qxpreparedisk") + " " + args); }
  std::string bytes(const std::string &disk, long offset, size_t n)
  {
    std::string s(n, '\0');
    int fd = open((dir + "/" + disk).c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, s.data(), n, offset), static_cast<ssize_t>(n));
    close(fd);
    return s;
  }
  void put(const std::string &disk, long offset, const void *data, size_t n)
  {
    int fd = open((dir + "/" + disk).c_str(), O_RDWR);
    ASSERT_EQ(pwrite(fd, data, n, offset), static_cast<ssize_t>(n));
    close(fd);
  }
  // A new identity on disk d: its 16 hex digits.
  std::string newId(const std::string &d)
  {
    RunResult r = prep("-n /dev/" + d + " -t generic");
    std::vector<std::string> f = resultFields(r.out);
    EXPECT_EQ(r.rc, 0) << r.out;
    return f.size() > 2 ? f[2] : "";
  }
  // The owner of each slot of the election area of disk d as the
  // election's voters find their sectors (-2 for a sector it refuses).
  std::vector<int> slotOwners(const std::string &d)
  {
    std::string area = bytes(d, kPaxosByte, PAXOS_DATA_SIZE);
    std::vector<int> owners;
    for (int s = 0; s < PAXOS_VOTERS; s++)
    {
      PaxosSector sec;
      owners.push_back(decodePaxosSector(area.data() + s * PAXOS_SECTOR_SIZE, &sec) == E_OK ? sec.nn : -2);
    }
    return owners;
  }

  std::string dir;
  TestNode node{"prepdisk"};
};

TEST_F(PrepareDiskTest, ANewIdentityIsWrittenOnceAndReplacedOnlyWhenForced)
{
  RunResult r = prep("-n /dev/d1 -t generic");
  ASSERT_EQ(r.rc, 0) << r.out;
  std::vector<std::string> f = resultFields(r.out);
  ASSERT_EQ(f.size(), 8u) << r.out;
  EXPECT_EQ(f[1], "0");
  ASSERT_EQ(f[2].size(), 16u);
  EXPECT_EQ(f[3], "/dev/d1");
  EXPECT_EQ(f[4], "new");
  EXPECT_EQ(f[5], std::to_string(kDiskBytes / 512));
  EXPECT_EQ(f[6], "0");
  EXPECT_EQ(f[7], "");
  EXPECT_EQ(bytes("d1", 1024, 4), std::string("\xD2\x93\x85\x78", 4));
  EXPECT_EQ(bytes("d1", 3584, 4), "_LVM");
  EXPECT_EQ(bytes("d1", 1024 + 64, 27), "NSD descriptor for /dev/d1 ");

  // The identity: the node's host id with its halves exchanged and
  // little-endian, then the sequence value big-endian, which is the
  // sequence file's value in this machine's order.
  std::string desc = bytes("d1", 1024, 512);
  uint32_t hostId = static_cast<uint32_t>(strtoul(node.exec("hostid").out.c_str(), nullptr, 16));
  const uint8_t want[4] = {uint8_t(hostId >> 16), uint8_t(hostId >> 24), uint8_t(hostId), uint8_t(hostId >> 8)};
  EXPECT_EQ(memcmp(desc.data() + 16, want, 4), 0);
  uint32_t seq = LoadBe32(desc.data() + 20);
  EXPECT_LE(seq, static_cast<uint32_t>(time(nullptr)));
  EXPECT_GT(seq, static_cast<uint32_t>(time(nullptr)) - 600);
  std::string seqFile = node.readVar("tmp/.nsdLockFile");
  ASSERT_EQ(seqFile.size(), 4u);
  uint32_t stored;
  memcpy(&stored, seqFile.data(), 4);
  EXPECT_EQ(stored, seq);
  char hex[17];
  snprintf(hex, sizeof hex, "%02X%02X%02X%02X%08X", want[0], want[1], want[2], want[3], seq);
  EXPECT_EQ(f[2], hex);
  EXPECT_EQ(LoadBe32(desc.data() + 24), 4090u);
  EXPECT_EQ(LoadBe32(desc.data() + 28), 8u);
  EXPECT_EQ(LoadBe32(desc.data() + 12), CalcChecksum(desc.data(), 512, 12));
  EXPECT_NE(node.readVar("gen/nsdmap").find(f[2] + " /dev/d1 generic\n"), std::string::npos);

  // Again: the identity is reported, nothing is written.
  std::string before = bytes("d1", 0, 8192);
  r = prep("-n /dev/d1 -t generic");
  f = resultFields(r.out);
  ASSERT_EQ(f.size(), 8u) << r.out;
  EXPECT_EQ(f[2], hex);
  EXPECT_EQ(f[4], "old");
  EXPECT_EQ(bytes("d1", 0, 8192), before);

  // Forced: a new identity, state "old", the replaced one last.
  r = prep("-N /dev/d1 -t generic");
  f = resultFields(r.out);
  ASSERT_EQ(f.size(), 8u) << r.out;
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(f[4], "old");
  EXPECT_EQ(f[7], hex);
  EXPECT_NE(f[2], hex);
  std::string onDisk = bytes("d1", 1024 + 16, 8);
  char got[17];
  snprintf(got, sizeof got, "%08X%08X", LoadBe32(onDisk.data()), LoadBe32(onDisk.data() + 4));
  EXPECT_EQ(f[2], got);
  EXPECT_GT(LoadBe32(bytes("d1", 1024 + 20, 4).data()), seq);

  // Cleared through -z: the marker and the identity go.
  r = prep("-z " + f[2] + " -t generic");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(bytes("d1", 3584, 4), std::string(4, '\0'));
  EXPECT_EQ(bytes("d1", 1024, 16), std::string(16, '\0'));
  EXPECT_EQ(bytes("d1", 1024 + 64, 27), "NSD descriptor for /dev/d1 ");
}

TEST_F(PrepareDiskTest, TheSequenceNeverRepeatsNorGoesBackWithTheClock)
{
  // A value handed out "later" than now: the next one follows it.
  uint32_t future = static_cast<uint32_t>(time(nullptr)) + 1000000;
  node.writeVar("tmp/.nsdLockFile", std::string(reinterpret_cast<const char *>(&future), 4));
  std::string id = newId("d1");
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(id.substr(8), [&] {
    char h[9];
    snprintf(h, sizeof h, "%08X", future + 1);
    return std::string(h);
  }());

  // Eight runs at once on eight disks: eight different identities.
  node.writeVar("tmp/.nsdLockFile", "");
  RunResult r = node.execArgv({"sh", "-c",
                               "for d in 1 2 3 4 5 6 7 8; do " + TestNode::bin("qxpreparedisk") +
                                   " -N /dev/d$d -t generic & done; wait"});
  std::set<std::string> ids;
  for (int d = 1; d <= 8; d++)
  {
    std::string b = bytes("d" + std::to_string(d), 1024 + 16, 8);
    ids.insert(b);
  }
  EXPECT_EQ(ids.size(), 8u) << r.out;
  EXPECT_EQ(count(r.out, ":new:") + count(r.out, ":old:"), 8) << r.out;
}

TEST_F(PrepareDiskTest, TheElectionSectorsAreTheOnesTheDiskElectionReads)
{
  std::string id = newId("d2");
  RunResult r = prep("-p " + id + " -t generic -q 1,2,3");
  ASSERT_EQ(r.rc, 0) << r.out;
  std::vector<std::string> f = resultFields(r.out);
  ASSERT_EQ(f.size(), 8u);
  EXPECT_EQ(f[3], "/dev/d2");
  EXPECT_EQ(f[4], "old");
  EXPECT_EQ(slotOwners("d2"), (std::vector<int>{1, 2, 3, -1, -1, -1, -1, -1}));
  // The area where the NSD descriptor puts it, each voter finding its
  // slot as the election does; a fresh sector in every field.
  std::string area = bytes("d2", kPaxosByte, PAXOS_DATA_SIZE);
  for (int node = 1; node <= 3; node++)
  {
    AreaVoter v(node);
    ASSERT_EQ(v.pxFindMySector(reinterpret_cast<const uint8_t *>(area.data())), E_OK) << node;
    EXPECT_EQ(v.slot, node - 1);
    EXPECT_EQ(v.mySector.pending.vote, -1);
    EXPECT_EQ(v.mySector.committed.mbal.node, -1);
    EXPECT_EQ(v.mySector.committed.mbal.seq, 0u);
    EXPECT_EQ(v.mySector.hb.response, -1);
  }
  AreaVoter outsider(4);
  EXPECT_EQ(outsider.pxFindMySector(reinterpret_cast<const uint8_t *>(area.data())), E_INVAL);
  uint8_t fresh[PAXOS_SECTOR_SIZE];
  encodePaxosSector(PaxosSector::fresh(-1), fresh);
  EXPECT_EQ(area.substr(3 * PAXOS_SECTOR_SIZE, PAXOS_SECTOR_SIZE),
            std::string(reinterpret_cast<char *>(fresh), PAXOS_SECTOR_SIZE));

  // Nodes 2 and 5 added: 5 takes the first slot of a node not listed
  // (node 1's); that slot alone is written.
  r = prep("-p " + id + " -t generic -q 2,5 -w");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(slotOwners("d2"), (std::vector<int>{5, 2, 3, -1, -1, -1, -1, -1}));
  std::string after = bytes("d2", kPaxosByte, PAXOS_DATA_SIZE);
  EXPECT_EQ(after.substr(PAXOS_SECTOR_SIZE), area.substr(PAXOS_SECTOR_SIZE));

  r = prep("-p " + id + " -t generic -l");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("PaxosInfo from '/dev/d2'\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" node  vote  seq     mbal      bal  vote  seq     mbal      bal  chal node  rsp\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("    5    -1   -1   <-1:0>   <-1:0>    -1   -1   <-1:0>   <-1:0>    -1   -1   -1\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(count(r.out, "   -1    -1   -1   <-1:0>"), 5) << r.out;
  // Without a device: the ballot file, from its start.
  node.writeVar("gen/BallotFile", area);
  r = prep("-l");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("PaxosInfo from '/var/brix/gen/BallotFile'\n"), std::string::npos) << r.out;
  EXPECT_EQ(count(r.out, "    1    -1   -1   <-1:0>"), 1) << r.out;
  node.writeVar("gen/BallotFile", "short");
  r = prep("-l");
  EXPECT_EQ(resultFields(r.out).size() > 6 ? resultFields(r.out)[6] : "", "1303") << r.out;

  // An older descriptor without the area gets 4090 and 8; one whose area
  // lies elsewhere is refused and its disk left alone.
  std::string id3 = newId("d3");
  const uint8_t zero[8] = {};
  put("d3", 1024 + 24, zero, 8);
  r = prep("-p " + id3 + " -t generic -q 4");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(LoadBe32(bytes("d3", 1024 + 24, 4).data()), 4090u);
  EXPECT_EQ(LoadBe32(bytes("d3", 1024 + 28, 4).data()), 8u);
  EXPECT_EQ(slotOwners("d3")[0], 4);
  std::string id4 = newId("d4");
  uint8_t w[4];
  StoreBe32(w, 100);
  put("d4", 1024 + 24, w, 4);
  r = prep("-p " + id4 + " -t generic -q 1");
  f = resultFields(r.out);
  ASSERT_EQ(f.size(), 8u) << r.out;
  EXPECT_EQ(r.rc, 22);
  EXPECT_EQ(f[6], "1304");
  EXPECT_EQ(bytes("d4", 100 * 512, 4096), std::string(4096, '\0'));
  EXPECT_EQ(bytes("d4", kPaxosByte, 4096), std::string(4096, '\0'));
}

TEST_F(PrepareDiskTest, TheFileSystemDescriptorMovesOnceAndOnlyWhenSaved)
{
  // An old-format disk: the disk descriptor names a descriptor area from
  // sector 2 of 100 sectors, where a 1000-byte file system descriptor
  // lies.
  char dd[512] = {};
  auto *d = reinterpret_cast<DiskDesc *>(dd);
  d->magic.set(DiskDescMagic);
  d->version.set(1);
  d->descLength.set(48);
  d->descAreaSector.set(2);
  d->nDescAreaSectors.set(100);
  sealDiskDescSector(dd, 512);
  char sg[1024] = {};
  auto *h = reinterpret_cast<SGDescHeader *>(sg);
  h->magic.set(SGDescMagic);
  h->curFmtVersion.set(903);
  h->totalSize.set(1000);
  h->sgDescAreaSize.set(100 * 512);
  memcpy(sg + 600, "the body", 8);
  h->checksum.set(CalcChecksum(sg, sizeof sg, SGDescHeader::checksumOffset));
  put("d5", 512, dd, sizeof dd);
  put("d5", 1024, sg, sizeof sg);
  std::string oldImage = bytes("d5", 0, 4096);

  // An identity now would overwrite the descriptor: refused.
  RunResult n = prep("-n /dev/d5 -t generic");
  std::vector<std::string> nf = resultFields(n.out);
  ASSERT_EQ(nf.size(), 8u) << n.out;
  EXPECT_EQ(nf[1], "16") << n.out;
  EXPECT_EQ(nf[6], "1011");
  EXPECT_NE(n.out.find("move it with -m first"), std::string::npos) << n.out;
  EXPECT_EQ(bytes("d5", 0, 4096), oldImage);

  // The save command fails: nothing on the disk changes.
  node.writeVar("bxcommon.tmp", "#!/bin/sh\n[ \"$1\" = saveSGDescFile ] && exit 3\nexit 0\n", true);
  node.exec("cp /opt/brix/bin/bxcommon /var/brix/bxcommon.good");
  node.exec("mv /var/brix/bxcommon.tmp /opt/brix/bin/bxcommon");
  RunResult r = prep("-m d5");
  std::vector<std::string> f = resultFields(r.out);
  ASSERT_EQ(f.size(), 8u) << r.out;
  EXPECT_EQ(f[1], "3") << r.out;
  EXPECT_EQ(f[6], "1209");
  EXPECT_EQ(bytes("d5", 0, 4096), oldImage);
  node.exec("mv /var/brix/bxcommon.good /opt/brix/bin/bxcommon");

  r = prep("-m d5");
  ASSERT_EQ(r.rc, 0) << r.out;
  // Saved first: the old disk descriptor sector and file system descriptor.
  EXPECT_EQ(node.readVar("tmp/qxpreparedisk.diskDesc.d5"), oldImage.substr(512, 512) + oldImage.substr(1024, 1024));
  std::string moved = bytes("d5", 8 * 512, 1024);
  auto *nh = reinterpret_cast<const SGDescHeader *>(moved.data());
  EXPECT_EQ(nh->magic.get(), SGDescMagic);
  EXPECT_EQ(nh->sgDescAreaSize.get(), 94u * 512);
  EXPECT_EQ(nh->checksum.get(), CalcChecksum(moved.data(), 1024, SGDescHeader::checksumOffset));
  EXPECT_EQ(nh->checksum.get(), h->checksum.get() - 6 * 512);
  EXPECT_EQ(moved.substr(600, 8), "the body");
  std::string nd = bytes("d5", 512, 512);
  auto *ndd = reinterpret_cast<const DiskDesc *>(nd.data());
  EXPECT_EQ(ndd->descAreaSector.get(), 8u);
  EXPECT_EQ(ndd->nDescAreaSectors.get(), 94u);
  EXPECT_TRUE(diskDescSectorChecksumOK(nd.data(), 512));

  // Already at sector 8: nothing to do.
  std::string image = bytes("d5", 0, 16384);
  r = prep("-m /dev/d5");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(bytes("d5", 0, 16384), image);
  // Moved out of the way: the identity goes on, the descriptor stays.
  r = prep("-n /dev/d5 -t generic");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find(":/dev/d5:new:"), std::string::npos) << r.out;
  EXPECT_EQ(bytes("d5", 8 * 512, 1024), moved);
  EXPECT_EQ(bytes("d5", 512, 512), nd);

  // A descriptor whose checksum does not match is not moved.
  put("d6", 512, dd, sizeof dd);
  sg[700] = 1;
  put("d6", 1024, sg, sizeof sg);
  std::string bad = bytes("d6", 0, 16384);
  r = prep("-m d6");
  f = resultFields(r.out);
  ASSERT_EQ(f.size(), 8u) << r.out;
  EXPECT_EQ(f[1], "48");
  EXPECT_NE(r.out.find("didn't match with sgdesc checksum"), std::string::npos) << r.out;
  EXPECT_EQ(bytes("d6", 0, 16384), bad);
}

// -f: a disk of a file system made before the election area gets its
// sectors only when its descriptor area leaves room for them.
TEST_F(PrepareDiskTest, TheAreaCheckLeavesOldDisksWithoutRoomAlone)
{
  std::string id = newId("d8");
  char dd[512] = {};
  auto *d = reinterpret_cast<DiskDesc *>(dd);
  d->magic.set(DiskDescMagic);
  d->version.set(1);
  d->descLength.set(48);
  d->descAreaSector.set(8);
  d->nDescAreaSectors.set(4082);
  sealDiskDescSector(dd, 512);
  put("d8", 512, dd, sizeof dd);
  struct Case
  {
    uint32_t version, origVersion, area;
    int status;
    const char *code;
  };
  const Case cases[] = {
      {903, 903, 4096, 0, "0"},           // made with the area
      {700, 700, 2089984, 236, "1406"},   // too old a format
      {903, 700, 4096, 221, "1407"},      // upgraded, no room
      {903, 700, 2089984, 0, "0"},        // upgraded, room left
  };
  for (const Case &c : cases)
  {
    const std::string zero(4096, '\0');
    put("d8", kPaxosByte, zero.data(), zero.size());
    char sg[512] = {};
    auto *h = reinterpret_cast<SGDescHeader *>(sg);
    h->magic.set(SGDescMagic);
    h->curFmtVersion.set(c.version);
    h->origFmtVersion.set(c.origVersion);
    h->sgDescAreaSize.set(c.area);
    put("d8", 8 * 512, sg, sizeof sg);
    RunResult r = prep("-p " + id + " -t generic -q 1 -f");
    std::vector<std::string> f = resultFields(r.out);
    ASSERT_EQ(f.size(), 8u) << r.out;
    EXPECT_EQ(f[1], std::to_string(c.status)) << c.version << " " << c.origVersion << " " << c.area << r.out;
    EXPECT_EQ(f[6], c.code) << r.out;
    EXPECT_EQ(slotOwners("d8")[0], c.status == 0 ? 1 : -2) << r.out;
    if (c.status == 221)
    {
      EXPECT_NE(r.out.find("sgdesc area doesn't have free sectors to assign for paxos"), std::string::npos);
    }
  }
  // No disk descriptor at all: the disk is not checked fit.
  put("d8", 512, std::string(512, '\0').data(), 512);
  RunResult r = prep("-p " + id + " -t generic -q 1 -f");
  std::vector<std::string> f = resultFields(r.out);
  ASSERT_EQ(f.size(), 8u) << r.out;
  EXPECT_EQ(f[1], "214");
  EXPECT_EQ(f[6], "1403");
}

// The terminal's signals while the tool waits for the discovery program
// do not end it half way.
TEST_F(PrepareDiskTest, TerminalSignalsDoNotEndTheWaitForTheDiscovery)
{
  std::string id = newId("d1");
  node.writeVar("disc.tmp",
                "#!/bin/sh\ntouch /var/brix/disc.started\nwhile [ ! -e /var/brix/disc.go ]; do sleep 0.05; done\n"
                "echo /dev/d1 generic\n",
                true);
  node.exec("mv /var/brix/disc.tmp /opt/brix/bin/bxdevdiscover");
  node.execArgv({"sh", "-c",
                 "(" + TestNode::bin("qxpreparedisk") + " -p " + id +
                     " -t generic >/var/brix/p.out 2>&1; echo $? > /var/brix/p.rc) >/dev/null 2>&1 &"});
  ASSERT_TRUE(eventually([&] { return access(node.varPath("disc.started").c_str(), F_OK) == 0; }));
  int tool = atoi(node.exec("pidof qxpreparedisk").out.c_str());
  ASSERT_GT(tool, 0);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT})
    EXPECT_TRUE(node.signalProcess(tool, sig));
  node.writeVar("disc.go", "");
  ASSERT_TRUE(eventually([&] { return !node.readVar("p.rc").empty(); }));
  EXPECT_EQ(node.readVar("p.rc"), "0\n") << node.readVar("p.out");
  EXPECT_NE(node.readVar("p.out").find("qxpreparedisk:0:" + id + ":/dev/d1:old:"), std::string::npos)
      << node.readVar("p.out");
}

TEST_F(PrepareDiskTest, BadInputIsRefusedWithItsLocationCode)
{
  std::string id = newId("d7");
  struct Case
  {
    std::string args;
    int rc;
    const char *code;
  };
  const Case cases[] = {
      {"-p " + id + " -t generic -q 1,2,3,4,5,6,7,8,9", 22, "1010"},
      {"-p " + id + " -t generic -q 1,2,x", 22, "1010"},
      {"-p " + id + " -t generic -q 2,2", 22, "1010"},
      {"-n /dev/" + std::string(1020, 'x'), 22, "1004"},
      {"-p 0123456789ABCDEF012 -t generic", 22, "1006"},
      {"-p " + id + " -z " + id + " -t generic", 22, "1005"},
      {"-n /dev/d7 -n /dev/d8", 22, "1003"},
      {"-n /dev/d7 -p " + id, 22, "1008"},
      {"-p " + id, 22, "1008"},
      {"-n /dev/d7 extra", 22, "1008"},
      {"-h", 22, "1002"},
      {"-c x", 22, "1007"},
      {"-p 0000000100000001 -t generic", 19, "2004"},
      // Too small to hold a descriptor: refused, not extended.
      {"-n /dev/small", 22, "2204"},
  };
  for (const Case &c : cases)
  {
    RunResult r = prep(c.args);
    std::vector<std::string> f = resultFields(r.out);
    ASSERT_EQ(f.size(), 8u) << c.args << "\n" << r.out;
    EXPECT_EQ(r.rc, c.rc) << c.args << "\n" << r.out;
    EXPECT_EQ(f[1], std::to_string(c.rc)) << c.args;
    EXPECT_EQ(f[6], c.code) << c.args << "\n" << r.out;
  }
  struct stat st;
  ASSERT_EQ(stat((dir + "/small").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1100);
  // The nine-node list wrote nothing.
  EXPECT_EQ(bytes("d7", kPaxosByte, 4096), std::string(4096, '\0'));
}

}  // namespace
