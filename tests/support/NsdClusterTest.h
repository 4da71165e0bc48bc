// Three daemons of one cluster sharing a network shared disk: a 64 MiB
// disk file, holding the NSD descriptor the disk preparation tool writes,
// attached to the nodes that serve it and declared as NSD "nsd1" in every
// node's administration data.  The file goes when the test ends.
#ifndef TESTS_SUPPORT_NSDCLUSTERTEST_H
#define TESTS_SUPPORT_NSDCLUSTERTEST_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "qx/disk/diskdescr.h"
#include "tests/support/ClusterTest.h"

// The NSD descriptor of NSD `id` at byte 1024 of the disk file open on
// `fd`, as the disk preparation tool writes it; with `paxosSector` (not 0)
// its election area of 8 sectors starts there.
inline bool writeNsdDesc(int fd, const uint8_t id[8], uint32_t paxosSector = 0)
{
  nsd_disk_desc_t d = {};
  d.magic.set(NsdDescMagic);
  d.version.set(1);
  d.descLength.set(512);
  memcpy(d.nsdId, id, 8);
  if (paxosSector != 0)
  {
    d.firstPaxosSector.set(paxosSector);
    d.nPaxosSectors.set(8);
  }
  return pwrite(fd, &d, sizeof d, 1024) == 512;
}

class NsdClusterTest : public ClusterTest
{
 protected:
  static constexpr const char *kNsdId = "0A0B0C0D11223344";

  void SetUp() override
  {
    disk = "/tmp/kova-nsd1-" + std::to_string(getpid());
    int fd = open(disk.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
    const uint8_t id[8] = {0x0A, 0x0B, 0x0C, 0x0D, 0x11, 0x22, 0x33, 0x44};
    ASSERT_TRUE(writeNsdDesc(fd, id));
    close(fd);
  }
  void TearDown() override
  {
    ClusterTest::TearDown();
    unlink(disk.c_str());
  }
  // Three quorum nodes, the disk in nodes 1 to `withDisk`; every node's
  // NSD data names nsd1 with `servers` as its servers.
  void makeCluster(const std::string &servers = "10.202.7.1", int withDisk = 1)
  {
    for (int i = 1; i <= withDisk; i++)
      startArgs[i] = "--disk " + disk;
    makeNodes(3, 3, kFastLeases);
    std::string dev = "/dev/" + disk.substr(disk.rfind('/') + 1);
    for (int i = 1; i <= 3; i++)
    {
      TestNode &n = *nodes[i - 1];
      // Appended in place: the optimiser's bounds check misreads a chain of
      // temporary strings here and warns.
      std::string line = "nsd1:";
      line.append(kNsdId).append(":file::").append(servers).append("\n");
      n.writeVar("nsddata", line);
      n.writeVar("program.tmp",
                 "#!/bin/sh\n[ \"$1\" = getNsdData ] && { cat /var/brix/nsddata; exit 0; }\n"
                 "[ \"$1\" = getNodeList ] && cat /var/brix/nodelist\nexit 0\n",
                 true);
      n.exec("mv /var/brix/program.tmp /opt/brix/bin/bxcommon");
      // The device discovery of a node with the disk lists the disk file.
      if (i <= withDisk)
      {
        n.writeVar("disc.tmp", "#!/bin/sh\necho " + dev + " file\n", true);
        n.exec("mv /var/brix/disc.tmp /opt/brix/bin/bxdevdiscover");
      }
    }
  }
  void startAll()
  {
    for (int i = 1; i <= 3; i++)
      startDaemon(i);
    for (int i = 1; i <= 3; i++)
      ASSERT_TRUE(ready(i)) << i << "\n" << out(i) << err(i);
  }
  // The line the debug command "test nsd ..." printed on node i.
  std::string nsd(int i, const std::string &words, const std::string &last)
  {
    size_t before = out(i).size();
    nodes[i - 1]->exec("timeout 60 " + TestNode::bin("msgtool") + " debug test nsd " + words);
    eventually([&] { return out(i).find(last, before) != std::string::npos; });
    return out(i).substr(before);
  }
  std::string fileBytes(long offset, size_t n)
  {
    std::string s(n, '\0');
    int fd = open(disk.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, s.data(), n, offset), static_cast<ssize_t>(n));
    close(fd);
    return s;
  }
  bool alive(int i) { return pids[i - 1] > 0 && kill(pids[i - 1], 0) == 0; }
  // The server disk line of nsd1 in node i's NSD dump names `status`.
  bool serves(int i, const std::string &status)
  {
    std::string d = nodes[i - 1]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump nsd").out;
    return d.find("  nsd1        0A0B0C0D:11223344  " + status + " ") != std::string::npos;
  }

  std::string disk;
};

#endif
