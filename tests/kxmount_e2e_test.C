// The module's mounts end to end, on kernel threads of the host: kernel
// operations holding a mount's stripe group in the segment, the quiesce
// gate and resume (commands 110, 111), the use transition, the catalog's
// answers (64, 65), statfs, the sync passes and unmount.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <future>
#include <string>

#include "tests/support/Eventually.h"
#include "tests/support/MbDaemonTest.h"
#include "qx/stripe/StripeGroup.h"
#include "tests/support/TestNode.h"

namespace {

// The daemon's own start-up up to its mailboxes (mbtestd) makes the
// segment with its pools, where the test lays its stripe groups.
class KxMountTest : public MbDaemonTest
{
 protected:
  KxMountTest() : MbDaemonTest("kxmnt", false) {}
  void SetUp() override
  {
    MbDaemonTest::SetUp();
    startMbTestd();
  }

  std::string kx(const std::string &args) { return node->kxclient(args).out; }
  // A stripe group in the segment named `name`, mounted on `mountPoint`:
  // its address and the mount id.
  std::pair<std::string, std::string> mount(const std::string &name, const std::string &mountPoint)
  {
    std::string sg = field(hook("sg make " + name), "sg");
    std::string id = field(hook("mnt fake " + mountPoint + " " + sg), "mount");
    return {sg, id};
  }
  std::string sgField(const std::string &sg, const std::string &key) { return field(hook("sg show " + sg), key); }
  bool sgShows(const std::string &sg, const std::string &key, const std::string &value)
  {
    return eventually([&] { return sgField(sg, key) == value; });
  }

};

// The module's lookups in a stripe group's snapshot and pool tables reach
// the records and names the daemon links by its own addresses through
// their kernel addresses, and take a table or name outside the segment as
// absent, as the host would otherwise fault on the daemon's address.
TEST_F(KxMountTest, SnapshotAndPoolLookupsReadTheDaemonsTablesInTheSegment)
{
  const struct
  {
    const char *args;
    const char *want;
  } cases[] = {
    {"", "ok byname5 5 byname6 6 bynone -1 valid5 1 valid6 0 mount5 33 baseerr 0 base5 77 pool0 0 short 7 "
         "pool1 22 pool2 22 name system\n"},
    {" outside", "ok byname5 -1 byname6 -1 bynone -1 valid5 0 valid6 0 mount5 -1 baseerr 0 base5 0 pool0 0 "
                 "short 7 pool1 22 pool2 22 name system\n"},
  };
  for (const auto &c : cases)
  {
    std::string sg = field(hook("sg make tables"), "sg");
    EXPECT_EQ(hook("sg tables " + sg + c.args), c.want) << c.args;
  }
  EXPECT_EQ(hook("sg tables 0x10"), "error 22 \n");
}

// Three operations inside when the quiesce begins: it returns only once
// they have left; a fourth that begins meanwhile parks until the resume.
TEST_F(KxMountTest, QuiesceWaitsForOperationsInsideAndParksNewOnes)
{
  auto [sg, id] = mount("fs1", "/brix/fs1");
  auto [sg2, id2] = mount("fs2", "/brix/fs2");
  ASSERT_EQ(id, "100");
  std::string inside[3];
  for (std::string &h : inside)
    h = node->hookBg("mnt op " + id + " g1");
  ASSERT_TRUE(sgShows(sg, "users", "3"));

  auto quiesce = std::async(std::launch::async, [&] { return kx("block 110 " + sg); });
  ASSERT_TRUE(sgShows(sg, "quiesced", "1"));
  std::string late = node->hookBg("mnt op " + id + " 0");
  ASSERT_TRUE(sgShows(sg, "parked", "1"));
  EXPECT_EQ(sgField(sg, "users"), "4");
  EXPECT_EQ(quiesce.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Another file system's operations pass.
  EXPECT_EQ(hook("mnt op " + id2 + " 0"), "ok op rc 0\n");

  hook("gate 1 open");
  EXPECT_NE(quiesce.get().find("result=0 errno=0"), std::string::npos);
  for (std::string &h : inside)
    EXPECT_EQ(node->waitHook(h), "ok done 0 op rc 0\n");
  EXPECT_EQ(sgField(sg, "users"), "1");
  EXPECT_NE(node->hookResult(late).find("running"), std::string::npos);
  // Quiescing again with everything parked returns at once.
  EXPECT_NE(kx("block 110 " + sg).find("result=0 errno=0"), std::string::npos);

  EXPECT_NE(kx("block 111 " + sg).find("result=0 errno=0"), std::string::npos);
  EXPECT_EQ(node->waitHook(late), "ok done 0 op rc 0\n");
  EXPECT_EQ(hook("sg show " + sg), "ok users 0 new 0 transition 0 quiesced 0 parked 0\n");
  // A stripe group no mount carries is refused.
  EXPECT_NE(kx("block 110 " + field(hook("sg make loose"), "sg")).find("result=22 "), std::string::npos);
}

// The daemon's communication state 0 wakes parked operations; with the
// daemon gone they end with 307.
TEST_F(KxMountTest, ParkedOperationsEndWhenTheDaemonGoes)
{
  auto [sg, id] = mount("fs1", "/brix/fs1");
  EXPECT_NE(kx("block 110 " + sg).find("result=0 "), std::string::npos);
  std::string parked = node->hookBg("mnt op " + id + " 0");
  ASSERT_TRUE(sgShows(sg, "parked", "1"));
  kill(mbtestdPid, SIGKILL);
  mbtestdPid = -1;
  ASSERT_TRUE(eventually([&] { return atoi(field(hook("daemon"), "pid").c_str()) < 1; }));
  EXPECT_NE(kx("call 15 0").find("result=0 "), std::string::npos);
  EXPECT_EQ(node->waitHook(parked), "ok done 0 op rc 307\n");
  EXPECT_EQ(sgField(sg, "users"), "0");
}

// The use transition waits for the operations inside when it began, not
// for those that begin after it.
TEST_F(KxMountTest, UseTransitionWaitsForTheOldUsersOnly)
{
  auto [sg, id] = mount("fs1", "/brix/fs1");
  std::string old = node->hookBg("mnt op " + id + " g2");
  ASSERT_TRUE(sgShows(sg, "users", "1"));
  std::string transition = node->hookBg("vfsuse " + id);
  ASSERT_TRUE(sgShows(sg, "transition", "1"));
  // New users count as new and pass; a second transition waits with the
  // first.
  EXPECT_EQ(hook("mnt op " + id + " 0"), "ok op rc 0\n");
  std::string second = node->hookBg("vfsuse " + id);
  ASSERT_TRUE(sgShows(sg, "new", "2"));
  EXPECT_NE(node->hookResult(transition).find("running"), std::string::npos);
  EXPECT_NE(node->hookResult(second).find("running"), std::string::npos);
  hook("gate 2 open");
  EXPECT_EQ(node->waitHook(transition), "ok done 0 rc 0\n");
  EXPECT_EQ(node->waitHook(second), "ok done 0 rc 0\n");
  EXPECT_EQ(node->waitHook(old), "ok done 0 op rc 0\n");
  EXPECT_EQ(hook("sg show " + sg), "ok users 0 new 0 transition 0 quiesced 0 parked 0\n");
}

// The catalog's answers follow the mount through a refused unmount and
// the daemon's death to the unmount and its end.
TEST_F(KxMountTest, CatalogAndUnmountFollowTheDaemon)
{
  auto [sg, id] = mount("fs1", "/brix/fs1");
  EXPECT_EQ(kx("mounts"), "result=0 count=1 written=132 ids=100\n");
  EXPECT_EQ(kx("mountinfo 100"), "result=0 readonly=0 sgid=7 cluster=0:0 mountpoint=/brix/fs1 options=\n");
  EXPECT_EQ(kx("mountinfo 101"), "result=2\n");
  // This daemon knows no such mount: its answer is returned, and the mount
  // stays active and is no longer unmounting.
  EXPECT_EQ(hook("mnt unmount " + id + " 0"), "ok rc 116 flags 0x12\n");
  EXPECT_EQ(kx("mounts"), "result=0 count=1 written=132 ids=100\n");
  // Holding DMAPI rights refuses an unmount without force before the
  // daemon is asked.
  unsigned long sgAddr = strtoul(sg.c_str(), nullptr, 0);
  char poke[96];
  snprintf(poke, sizeof poke, "poke 0x%lx 1", sgAddr + offsetof(StripeGroup, dmapiEnabled));
  ASSERT_EQ(hook(poke).rfind("ok", 0), 0u);
  snprintf(poke, sizeof poke, "poke 0x%lx 2", sgAddr + offsetof(StripeGroup, nDmAccessRights));
  ASSERT_EQ(hook(poke).rfind("ok", 0), 0u);
  EXPECT_EQ(hook("mnt unmount " + id + " 0"), "ok rc 16 flags 0x12\n");

  // The daemon dies: the mount is inactive, its operations stale, and its
  // unmount needs no daemon.
  kill(mbtestdPid, SIGKILL);
  mbtestdPid = -1;
  ASSERT_TRUE(eventually([&] { return atoi(field(hook("daemon"), "pid").c_str()) < 1; }));
  EXPECT_EQ(hook("mnt statfs " + id), "ok rc 116\n");
  EXPECT_EQ(hook("mnt unmount " + id + " 1"), "ok rc 0 flags 0x2a\n");
  EXPECT_EQ(kx("mounts"), "result=0 count=0 written=132\n");
  EXPECT_EQ(kx("mountinfo 100"), "result=116\n");
  EXPECT_EQ(hook("mnt finish " + id), "ok finished 1\n");
  EXPECT_EQ(kx("mountinfo 100"), "result=2\n");
}

// statfs reads the stripe group's geometry in place; a name of 40
// characters shows its last 31, a mount point only its first 32 bytes.
TEST_F(KxMountTest, StatfsReportsTheStripeGroupsCounts)
{
  std::string name = "/dev/" + std::string("abcdefghij") + "klmnopqrstuvwxyz0123456789ABCD";
  ASSERT_EQ(name.size() - 5, 40u);
  auto [sg, id] = mount(name, "/brix/a-mount-point-of-more-than-32-bytes");
  EXPECT_EQ(hook("mnt statfs " + id),
            "ok rc 0 blocks 4096 free 0 avail 0 bsize 262144 files 5000 ffree 0 fsid 1:7 frsize 8192 "
            "namelen 255 mnt /brix/a-mount-point-of-more-than name jklmnopqrstuvwxyz0123456789ABCD\n");
  std::string shortName = mount("/dev/fs2", "/brix/fs2").second;
  EXPECT_NE(hook("mnt statfs " + shortName).find(" mnt /brix/fs2 name fs2\n"), std::string::npos);
}

// statfs's free figures from those the daemon publishes: 4096 blocks of
// 32 subblocks, 5000 inodes of which the inode file holds 1200.  Free
// space above the total falls back to the manager's figures of the pools
// (and then at most the total); free inodes add this node's inode
// activity, only while the file system has its inode allocation, within
// 0 .. the maximum.  Each statfs marks the stripe group as asked.
TEST_F(KxMountTest, StatfsFreeFiguresFromThePublishedCounts)
{
  auto [sg, id] = mount("fs1", "/brix/fs1");
  const struct
  {
    const char *figures;  // set free, pool 0, pool 1, map free inodes, activity, inode allocation, set
    const char *free;
    const char *ffree;
  } cases[] = {
    {"32000 30000 0 100 0 1 1", "1000", "3900"},       // within the totals
    {"160000 64000 32000 100 0 1 1", "3000", "3900"},  // above the total: the pools' figures
    {"160000 160000 0 100 0 1 1", "4096", "3900"},     // those too: the total
    {"-5 0 0 -7 0 1 1", "0", "3800"},                  // negatives read as none
    {"32000 0 0 100 -40 1 1", "1000", "3860"},         // inodes this node took
    {"32000 0 0 100 50 1 1", "1000", "3950"},          // and freed
    {"32000 0 0 0 -4000 1 1", "1000", "0"},            // never below 0
    {"32000 0 0 2000 0 1 1", "1000", "5000"},          // never above the maximum
    {"32000 0 0 100 50 0 1", "1000", "0"},             // no inode allocation
    {"32000 0 0 100 50 1 0", "0", "0"},                // no allocation set
  };
  for (const auto &c : cases)
  {
    ASSERT_EQ(hook("sg figures " + sg + " " + c.figures), "ok \n") << c.figures;
    EXPECT_EQ(hook("sg asked " + sg), "ok asked 0\n");
    std::string out = hook("mnt statfs " + id);
    EXPECT_EQ(field(out, "rc"), "0") << out;
    EXPECT_EQ(field(out, "free"), c.free) << c.figures << ": " << out;
    EXPECT_EQ(field(out, "avail"), c.free) << c.figures << ": " << out;
    EXPECT_EQ(field(out, "ffree"), c.ffree) << c.figures << ": " << out;
    EXPECT_EQ(hook("sg asked " + sg), "ok asked 1\n") << c.figures;
  }
}

// The layer's mount: refusals before the daemon is asked, a mount the
// daemon refuses leaves nothing, a mount sharing another's identity needs
// no daemon.
TEST_F(KxMountTest, MountRefusalsAndSharedMounts)
{
  auto [sg, id] = mount("fs1", "/brix/fs1");
  const struct
  {
    const char *args;
    const char *expect;
  } cases[] = {
    {"mnt mount fs1 /brix/fs1 -1 0", "ok rc 16 root -1\n"},   // the mount point is in use
    {"mnt mount fs9 /brix/fs9 100 0", "ok rc 22 root -1\n"},  // a chosen id in use
    {"mnt mount fs9 /brix/fs9 150 0", "ok rc 22 root -1\n"},  // a chosen id after the counter moved
    {"mnt mount fs9 /brix/fs9 -2 0", "ok rc 22 root -1\n"},
    // The daemon cannot mount it: nothing is left.
    {"mnt mount fs9 /brix/fs9 -1 0", "ok rc 116 root -1\n"},
    {"mnt mount fs1 /brix/fs1b -1 100", "ok rc 0 root 3 mount 102\n"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(hook(c.args), c.expect) << c.args;
  EXPECT_EQ(kx("mounts"), "result=0 count=1 written=132 ids=100\n");
  // The copy is active at once with the original's stripe group.
  EXPECT_EQ(field(hook("mnt show 102"), "flags"), "0x14");
  EXPECT_EQ(field(hook("mnt show 102"), "sg"), sg);
  EXPECT_EQ(hook("mnt op 102 0"), "ok op rc 0\n");
  EXPECT_EQ(hook("mnt unmount 102 0"), "ok rc 0 flags 0x34\n");
  EXPECT_EQ(hook("mnt finish 102"), "ok finished 1\n");
  EXPECT_EQ(hook("mnt show 102").rfind("error 2", 0), 0u);
}

// The daemon's mount information (30): the identity is stored and every
// mount version raised even when the root cannot be made (this stripe
// group has no file table to find the root directory in: 22).
TEST_F(KxMountTest, MountInformationSetsTheIdentityAndRaisesVersions)
{
  auto [sg, id] = mount("fs1", "/brix/fs1");
  EXPECT_EQ(field(hook("mnt show " + id), "version"), "0,0");
  std::string info = " @5,0 @9,0 @11,0,3," + sg + " @4,6";
  EXPECT_EQ(kx("block 30 " + id + info), "result=22 errno=0\n");
  std::string show = hook("mnt show " + id);
  EXPECT_EQ(field(show, "sgid"), "11");
  EXPECT_EQ(field(show, "dev"), "0x5:0x0");
  EXPECT_EQ(field(show, "version"), "1,1");
  EXPECT_EQ(field(show, "pages"), "10");
  const char *refused[] = {
    " @5,0 @9,0 @11,0,3,0x1234 @4,6",     // no stripe group of the segment
    " @0xFFFFFFFF,0 @9,0 @11,0,3,0 @4,6",  // no device
    " @5,0 @9,0 0 0",                      // no information
  };
  for (const char *r : refused)
    EXPECT_EQ(kx("block 30 " + id + r), "result=22 errno=0\n") << r;
  EXPECT_EQ(field(hook("mnt show " + id), "version"), "1,1");
  EXPECT_EQ(kx("block 30 999" + info), "result=2 errno=0\n");

  // The daemon's requests that name the stripe group find the mount by its
  // mount id: a snapshot's slot (92) raises that version alone.
  EXPECT_EQ(kx("block 92 " + sg + " 31"), "result=0 errno=0\n");
  EXPECT_EQ(field(hook("mnt show " + id), "version"), "1,2");
  EXPECT_EQ(kx("block 92 " + sg + " 32"), "result=22 errno=0\n");
  EXPECT_EQ(kx("block 100 " + sg + " 0x200000"), "result=0 errno=0\n");
}

// Sync over mounts A, B, C, A, B, C: only the second call on A sends the
// daemon a sync (message 23), and a third pass sends one more.
TEST_F(KxMountTest, SyncPassesSendOneRequestPerLaterPass)
{
  std::string a = mount("a", "/brix/a").second;
  std::string b = mount("b", "/brix/b").second;
  std::string c = mount("c", "/brix/c").second;
  std::string pass = " " + a + " " + b + " " + c;
  // A sync goes without waiting for its answer, and one sent while the
  // daemon still holds the sync record of the last is dropped ("would
  // block"): each pass starts once the record is back.
  auto syncRecordBack = [&] {
    return eventually([&] {
      const std::string mb = hook("mb");
      auto sixth = [](std::string list) {
        for (int i = 0; i < 6 && list.find(',') != std::string::npos; i++)
          list.erase(0, list.find(',') + 1);
        return list.substr(0, list.find(','));
      };
      return sixth(field(mb, "free")) == sixth(field(mb, "counts"));
    });
  };
  EXPECT_EQ(hook("mnt sync" + pass + pass), "ok sync 0 0 0 0 0 0 taken 1 refused 0\n");
  ASSERT_TRUE(syncRecordBack()) << hook("mb");
  EXPECT_EQ(hook("mnt sync" + pass), "ok sync 0 0 0 taken 1 refused 0\n");
  // Every mount is marked now: a call on one sends, clears the others'
  // marks and marks its own, so a second call on it sends again.
  ASSERT_TRUE(syncRecordBack()) << hook("mb");
  EXPECT_EQ(hook("mnt sync " + b), "ok sync 0 taken 1 refused 0\n");
  ASSERT_TRUE(syncRecordBack()) << hook("mb");
  EXPECT_EQ(hook("mnt sync " + b + " " + c), "ok sync 0 0 taken 1 refused 0\n");
}

}  // namespace
