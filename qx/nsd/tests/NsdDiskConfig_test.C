// The NSD table from a fixture "bxcommon getNsdData": lines to entries,
// fence types, reloads, other clusters' packed records, server choice and
// the dump.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qx/cfgmgr/tests/cfgTestSupport.h"
#include "qx/cfgmgr/tests/testNodes.h"
#include "qx/disk/NsdClientDisk.h"
#include "qx/nsd/NsdDiskConfig.h"
#include "qx/nsd/NsdPackedRecord.h"
#include "qx/stripe/ParsedDiskDescEntry.h"
#include "qx/stripe/SGDescRecords.h"

namespace {

// Counts what the table asks of the server.
struct ServerLog
{
  bool started = false;
  int adds = 0, removes = 0, starts = 0, reopens = 0;
  std::string added, removed;
};
ServerLog srv;

class NsdTableTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    InstallDir::interfaces({"127.0.0.1", "10.0.0.1"});
    t = std::make_unique<TestCluster>();
    t->addSelf("10.0.0.1");
    t->add({1, "10.0.0.2", "nodeb", 2});
    t->add({2, "10.0.0.3", "nodec", 3, NodeInfo::nodeDown});
    // Service-1 style answers: bxcommon prints "nsddata" and exits with "rc".
    inst.script("bxcommon", "#!/bin/sh\n[ \"$1\" = getNsdData ] || exit 3\ncat " + inst.dir +
                                "/nsddata\nexit $(cat " + inst.dir + "/rc 2>/dev/null || echo 0)\n");
    NsdDiskConfig::classInit();
    srv = ServerLog();
    nsdServerCalls = {[] { return srv.started; },
                      [](NsdDiskConfig *e) -> Errno {
                        srv.adds++;
                        srv.added += std::string(e->name) + " ";
                        return E_OK;
                      },
                      [](NsdDiskConfig *e) {
                        srv.removes++;
                        srv.removed += std::string(e->name) + " ";
                      },
                      []() -> Errno {
                        srv.starts++;
                        srv.started = true;
                        return E_OK;
                      },
                      [](int) { srv.reopens++; }};
  }
  void TearDown() override
  {
    NsdDiskConfig::classTerm();
    t.reset();
  }
  void data(const std::string &text) { inst.write("nsddata", text); }
  NsdDiskConfig *find(const char *name) { return NsdDiskConfig::nsdLookup(t->cc, name); }
  int count()
  {
    int n = 0;
    for (NsdDiskConfig *p = NsdDiskConfig::nonatomicGetStartOfList(); p != nullptr; p = p->nextP)
      n++;
    return n;
  }

  InstallDir inst;
  std::unique_ptr<TestCluster> t;
};

TEST_F(NsdTableTest, LinesBecomeEntries)
{
  data("nsd1:0A0B0C0D11223344:generic::10.0.0.1:10.0.0.2\n"
       "nsd2:  0000000100000002:wexd::\n"
       "nsd3:0000000100000003:averyveryverylongtype::10.0.0.2:10.0.0.1:10.0.0.3\n"
       "bad:zzzz:generic::10.0.0.1\n"
       "nsd4:0000000100000004:file::10.9.9.9\n");
  int serves = 0;
  ASSERT_EQ(NsdDiskConfig::readConfig(&serves), E_OK);
  EXPECT_EQ(serves, 1);
  EXPECT_EQ(count(), 3);  // the bad id and the unknown server are skipped

  NsdDiskConfig *e = find("nsd1");
  ASSERT_NE(e, nullptr);
  const uint8_t want[8] = {0x0A, 0x0B, 0x0C, 0x0D, 0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(memcmp(e->nsdId.b, want, 8), 0);
  EXPECT_EQ(e->nServers, 2);
  EXPECT_EQ(e->servers[0].value(), 0u);
  EXPECT_EQ(e->servers[1].value(), 1u);
  EXPECT_STREQ(e->ldevType, "generic");
  EXPECT_EQ(e->fenceType, NSD_FT_DLEASE);
  char buf[20];
  EXPECT_STREQ(e->nsdId.toColon(buf), "0A0B0C0D:11223344");

  NsdDiskConfig *w = find("nsd2");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->nServers, 0);
  EXPECT_EQ(w->fenceType, NSD_FT_WEXD);

  NsdDiskConfig *l = find("nsd3");
  ASSERT_NE(l, nullptr);
  EXPECT_STREQ(l->ldevType, "averyveryve");  // 11 characters
  EXPECT_EQ(l->nServers, 2);                // the third server is ignored
  EXPECT_EQ(find("bad"), nullptr);
}

TEST_F(NsdTableTest, FailingProgramLeavesTableAlone)
{
  data("nsd1:0A0B0C0D11223344:generic::10.0.0.1\n");
  int serves = 0;
  ASSERT_EQ(NsdDiskConfig::readConfig(&serves), E_OK);
  data("nsd9:0A0B0C0D11223349:generic::10.0.0.1\n");
  inst.write("rc", "5\n");
  EXPECT_EQ(NsdDiskConfig::reReadConfig(), 5);
  EXPECT_NE(find("nsd1"), nullptr);
  EXPECT_EQ(find("nsd9"), nullptr);
}

TEST_F(NsdTableTest, ReReadMergesAndKeepsHeldEntries)
{
  data("nsd1:0A0B0C0D11223344:generic::10.0.0.1:10.0.0.2\n"
       "nsd2:0000000100000002:generic::10.0.0.2\n"
       "gone:0000000100000009:generic::10.0.0.1\n");
  int serves = 0;
  ASSERT_EQ(NsdDiskConfig::readConfig(&serves), E_OK);
  srv.started = true;
  // A remote cluster's entry.
  ClusterConfiguration remote(1, 77);
  Errno cerr = E_OK;
  // A virtual shared disk of another cluster is fenced through disk leases.
  auto *r = new NsdDiskConfig("rnsd", NsdId(), &remote, "", "wexd", &cerr);
  ASSERT_EQ(cerr, E_OK);
  EXPECT_EQ(r->fenceType, NSD_FT_DLEASE);
  ASSERT_EQ(NsdDiskConfig::mergeConfig(&remote, r), E_OK);
  EXPECT_EQ(NsdDiskConfig::mergeConfig(&remote, nullptr), E_INVAL);

  NsdDiskConfig *gone = NsdDiskConfig::lookupAndHold(t->cc, "gone");
  ASSERT_NE(gone, nullptr);
  NsdDiskConfig *nsd1 = find("nsd1");

  // nsd1: same servers, another id: nothing changes.  nsd2: this node
  // becomes a server.  gone: vanishes.  new: appended.
  data("nsd1:FFFFFFFFFFFFFFFF:generic::10.0.0.1:10.0.0.2\n"
       "nsd2:0000000100000002:generic::10.0.0.2:10.0.0.1\n"
       "new:0000000100000003:generic::10.0.0.1\n");
  ASSERT_EQ(NsdDiskConfig::reReadConfig(), E_OK);
  EXPECT_EQ(find("nsd1"), nsd1);
  EXPECT_EQ(nsd1->nsdId.b[0], 0x0A);
  EXPECT_EQ(find("nsd2")->nServers, 2);
  EXPECT_EQ(find("gone"), nullptr);
  EXPECT_NE(NsdDiskConfig::nsdLookup(&remote, "rnsd"), nullptr);
  EXPECT_NE(find("new"), nullptr);
  EXPECT_EQ(srv.added, "nsd2 new ");
  EXPECT_EQ(srv.removed, "gone ");
  EXPECT_EQ(srv.reopens, 1);
  // The held entry is still readable and goes with its last client.
  EXPECT_STREQ(gone->name, "gone");
  EXPECT_TRUE(gone->unlinked);
  gone->clientRelease();
  // The remote entry leaves with the table before its configuration.
  NsdDiskConfig::classTerm();
  NsdDiskConfig::classInit();
}

// A disk descriptor entry without a driver type is an NSD when the local
// cluster's table knows its name, as the daemon's NSD layer answers the
// disk layer's question; another cluster's NSD of that name does not count.
TEST_F(NsdTableTest, DiskDescriptorsAskTheTableWhetherANameIsAnNsd)
{
  data("nsd1:0A0B0C0D11223344:generic::10.0.0.1\n");
  int serves = 0;
  ASSERT_EQ(NsdDiskConfig::readConfig(&serves), E_OK);
  ClusterConfiguration remote(1, 77);
  Errno cerr = E_OK;
  // A virtual shared disk of another cluster is fenced through disk leases.
  auto *r = new NsdDiskConfig("rnsd", NsdId(), &remote, "", "wexd", &cerr);
  ASSERT_EQ(cerr, E_OK);
  ASSERT_EQ(NsdDiskConfig::mergeConfig(&remote, r), E_OK);
  NsdClientOps saved = nsdClientOps;
  nsdClientOps.nsdLookup = NsdDiskConfig::isLocalNsd;  // as the NSD layer's start installs it
  auto type = [](const char *text) {
    Errno err = -1;
    ParsedDiskDescEntry e(-1, 0, nullptr, text, false, false, &err, QX_DISK_DESCRIPTOR);
    EXPECT_EQ(err, E_OK) << text;
    return std::string(err == E_OK ? e.driverType : "");
  };
  EXPECT_EQ(type("nsd1"), "nsd");
  EXPECT_EQ(type("/dev/nsd1"), "nsd");
  EXPECT_EQ(type("nsd1:disk"), "disk");  // a type given is kept
  EXPECT_EQ(type("rnsd"), "disk");
  EXPECT_EQ(type("sdb3"), "disk");
  // A reload without nsd1: no longer an NSD.
  data("nsd2:0000000100000002:generic::10.0.0.2\n");
  ASSERT_EQ(NsdDiskConfig::reReadConfig(), E_OK);
  EXPECT_EQ(type("nsd1"), "disk");
  EXPECT_EQ(type("nsd2"), "nsd");
  nsdClientOps = saved;
  NsdDiskConfig::classTerm();
  NsdDiskConfig::classInit();
}

TEST_F(NsdTableTest, StartsServerWhenThisNodeBecomesOne)
{
  data("nsd2:0000000100000002:generic::10.0.0.2\n");
  int serves = 0;
  ASSERT_EQ(NsdDiskConfig::readConfig(&serves), E_OK);
  EXPECT_EQ(serves, 0);
  data("nsd2:0000000100000002:generic::10.0.0.2:10.0.0.1\n");
  ASSERT_EQ(NsdDiskConfig::reReadConfig(), E_OK);
  EXPECT_EQ(srv.starts, 1);
  EXPECT_EQ(srv.adds, 0);  // the server adds its disks when it starts
}

TEST_F(NsdTableTest, ServerChoice)
{
  data("a:0000000100000001:generic::10.0.0.1:10.0.0.2\n"
       "b:0000000100000002:generic::10.0.0.2:10.0.0.1\n"
       "c:0000000100000003:generic::10.0.0.3\n"
       "d:0000000100000004:generic::10.0.0.1:10.0.0.3\n");
  int serves = 0;
  ASSERT_EQ(NsdDiskConfig::readConfig(&serves), E_OK);
  EXPECT_EQ(find("a")->findNextServer().value(), 1u);
  EXPECT_TRUE(find("b")->findNextServer().isReserved());
  EXPECT_TRUE(find("c")->findNextServer().isReserved());
  EXPECT_TRUE(find("d")->findNextServer().isReserved());  // the next is down
  EXPECT_EQ(find("a")->isServerIsUpNow(), E_OK);
  EXPECT_EQ(find("c")->isServerIsUpNow(), 19);
  EXPECT_FALSE(find("a")->isThisNodeAServer(NodeAddr(-1)));

  HiResTime when;
  EXPECT_EQ(find("a")->findMostRecentLastFailedServerTime(&when), 0);
  EXPECT_TRUE(when == *HiResTime::neverP);
  // c's only server has never failed: not all failed.
  EXPECT_EQ(find("c")->findMostRecentLastFailedServerTime(&when), 0);
  t->cc->findNodeInfo(NodeAddr(2))->lastFailure = HiResTime(1000u, 0u);
  EXPECT_EQ(find("c")->findMostRecentLastFailedServerTime(&when), 1);
  EXPECT_EQ(when.tv_sec, 1000u);
}

TEST_F(NsdTableTest, PackedRecords)
{
  // Record lengths for texts of 27, 26 and 31 characters with two servers.
  const struct
  {
    const char *text;
    int len;
  } cases[] = {{"ab:0A0B0C0D11223344:generic", 60},
               {"a:0A0B0C0D11223344:generic", 56},
               {"abcdef:0A0B0C0D11223344:generic", 64}};
  for (const auto &c : cases)
  {
    char buf[NSD_PACKED_MAX];
    uint32_t ips[2] = {0x0100000A, 0x0200000A};
    ASSERT_EQ(nsdPackRecord(buf, sizeof buf, c.text, 2, ips), c.len) << c.text;
    NsdPackedInfo info;
    ASSERT_EQ(nsdUnpackRecord(buf, c.len, false, &info), c.len);
    EXPECT_STREQ(info.text, c.text);
    EXPECT_EQ(info.serverIps[1], 0x0200000Au);
    // Every shorter buffer is refused.
    for (int n = 0; n < c.len; n++)
      EXPECT_EQ(nsdUnpackRecord(buf, n, false, &info), 0) << n;
  }
  // Bad headers: recordLen 0, above the bytes left, a text beyond the record.
  char buf[64] = {};
  NsdPackedInfo info;
  EXPECT_EQ(nsdUnpackRecord(buf, sizeof buf, false, &info), 0);
  uint32_t big = 1000;
  memcpy(buf, &big, 4);
  EXPECT_EQ(nsdUnpackRecord(buf, sizeof buf, false, &info), 0);
  uint32_t words[3] = {24, 40, 0};
  memcpy(buf, words, 12);
  EXPECT_EQ(nsdUnpackRecord(buf, sizeof buf, false, &info), 0);
}

TEST_F(NsdTableTest, RemoteRecordsMergeIntoTable)
{
  data("nsd1:0A0B0C0D11223344:generic::10.0.0.1:10.0.0.2\n");
  int serves = 0;
  ASSERT_EQ(NsdDiskConfig::readConfig(&serves), E_OK);
  char buf[512];
  int len = 0;
  find("nsd1")->packNsdInfoForRpc(buf, sizeof buf, &len);
  ASSERT_EQ(len, 12 + 16 + ((29 + 5) & ~3));
  // Byte-swap the header as a peer of the other order would send it.
  char swapped[512];
  memcpy(swapped, buf, static_cast<size_t>(len));
  for (int off : {0, 4, 8, 12, 20})
    std::reverse(swapped + off, swapped + off + 4);
  // A record without colons after it is rejected without stalling.
  char tail[32] = {};
  const char *noColon = "nocolonshere";
  int tlen = nsdPackRecord(tail, sizeof tail, noColon, 0, nullptr);
  memcpy(swapped + len, tail, static_cast<size_t>(tlen));
  for (int off : {0, 4, 8})
    std::reverse(swapped + len + off, swapped + len + off + 4);
  // Merge into the local configuration as if it were another cluster's.
  NsdDiskConfig::classTerm();
  NsdDiskConfig::classInit();
  ASSERT_EQ(NsdDiskConfig::mergeRemoteNsdConfig(t->cc, true, swapped, len + tlen), E_OK);
  NsdDiskConfig *e = find("nsd1");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->nsdId.b[7], 0x44);
  EXPECT_EQ(e->nServers, 2);
  EXPECT_EQ(e->servers[1].value(), 1u);
  EXPECT_EQ(count(), 1);
  // recordLen 0 ends the walk with an error, never a loop.
  char zero[16] = {};
  EXPECT_EQ(NsdDiskConfig::mergeRemoteNsdConfig(t->cc, false, zero, sizeof zero), E_INVAL);
}

TEST_F(NsdTableTest, Dumps)
{
  data("nsd1:0A0B0C0D11223344:generic::10.0.0.1:10.0.0.2\n");
  int serves = 0;
  fflush(stdout);
  testing::internal::CaptureStdout();
  NsdDiskConfig::cfgAllDump();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(NsdDiskConfig::readConfig(&serves), E_OK);
  fflush(stdout);
  testing::internal::CaptureStdout();
  NsdDiskConfig::cfgAllDump();
  find("nsd1")->cfgDump();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nNSD configuration:\n\n  Disk name   NsdId              Cl  Local dev   Servers\n"
            "  ----------  -----------------  --  ----------  --------------------------------\n"
            "  nsd1        0A0B0C0D:11223344   0              10.0.0.1 10.0.0.2\n"
            "  NsdId 0A0B0C0D:11223344, servers 10.0.0.1 10.0.0.2\n");
}

}  // namespace

// The text forms an identifier is read from, and what is refused: a group
// missing, or anything after the two groups (more digits than an
// identifier holds would otherwise name the disk of the first sixteen).
TEST(NsdIdText, TwoGroupsOfHexDigitsAndNothingAfter)
{
  const struct
  {
    const char *text;
    bool ok;
    const char *hex;
  } cases[] = {
      {"0A0B0C0D11223344", true, "0A0B0C0D11223344"},
      {"0a0b0c0d 11223344", true, "0A0B0C0D11223344"},
      {"1 2", true, "0000000100000002"},
      {"0A0B0C0D11223344\n", true, "0A0B0C0D11223344"},
      {"0A0B0C0D112233445", false, nullptr},
      {"0A0B0C0D11223344XY", false, nullptr},
      {"0A0B0C0D:11223344", false, nullptr},
      {"0A0B0C0D", false, nullptr},
      {"", false, nullptr},
      {nullptr, false, nullptr},
  };
  for (const auto &c : cases)
  {
    NsdId id;
    id.b[0] = 0x5A;
    EXPECT_EQ(id.parse(c.text), c.ok) << (c.text != nullptr ? c.text : "(null)");
    char hex[17];
    if (c.ok)
      EXPECT_STREQ(id.toHex(hex), c.hex) << c.text;
    else
      EXPECT_EQ(id.b[0], 0x5A) << "changed by " << (c.text != nullptr ? c.text : "(null)");
  }
}
