// The quota files and the quota manager of a FUSE-mounted file system on
// one node with the real daemon: a mount whose options name quota types
// creates or adopts user.quota, group.quota and fileset.quota in the
// root directory, the manager on this node loads them, syncs them and
// writes them back at the unmount; files of types no longer named become
// ordinary files again; bad files and options are refused.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "tests/support/FuseFsTest.h"

namespace {

const char *const kAllTypes = "userquota;groupquota;filesetquota";
const uint32_t kSeed = 0x5C2BE72D;
const size_t kSector = 512;

// One record of a quota file as the manager writes it on this format:
// every word big-endian, the checksum the seed plus the other words.
struct Rec
{
  uint32_t id = 0;
  int64_t blockHard = 0, blockUsage = 0;
  int32_t inodeUsage = 0;
  uint32_t blockGrace = 0, inodeGrace = 0;
  bool corrupt = false;  // the checksum one off

  std::string bytes() const
  {
    std::string b(128, '\0');
    auto put32 = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; i++)
        b[at + i] = static_cast<char>(v >> (24 - 8 * i));
    };
    auto put64 = [&](size_t at, int64_t v) {
      put32(at, static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
      put32(at + 4, static_cast<uint32_t>(v));
    };
    put32(0, id);
    put64(8, blockHard);
    put64(24, blockUsage);
    put64(56, inodeUsage);
    put32(72, blockGrace);
    put32(76, inodeGrace);
    uint32_t sum = kSeed;
    for (size_t w = 0; w < 32; w++)
      if (w != 1)
        sum += static_cast<uint32_t>(static_cast<uint8_t>(b[4 * w])) << 24 |
               static_cast<uint32_t>(static_cast<uint8_t>(b[4 * w + 1])) << 16 |
               static_cast<uint32_t>(static_cast<uint8_t>(b[4 * w + 2])) << 8 |
               static_cast<uint32_t>(static_cast<uint8_t>(b[4 * w + 3]));
    put32(4, sum + (corrupt ? 1 : 0));
    return b;
  }
};

Rec root()
{
  Rec r;
  r.blockGrace = r.inodeGrace = 604800;
  return r;
}

Rec entry(uint32_t id, int64_t blockUsage)
{
  Rec r;
  r.id = id;
  r.blockUsage = blockUsage;
  r.inodeUsage = 1;
  return r;
}

// A quota file of the records, one sector each, and the empty record
// that ends it.
std::string quotaFile(const std::vector<Rec> &recs)
{
  std::string f;
  for (const Rec &r : recs)
    f += r.bytes() + std::string(kSector - 128, '\0');
  return f + Rec().bytes() + std::string(kSector - 128, '\0');
}

class FuseQuotaTest : public FuseFsTest
{
 protected:
  // The daemon's periodic sync, which syncs the quota manager, every
  // second: the kernel passes no file system sync to a FUSE mount.
  FuseQuotaTest() : FuseFsTest("fusequota") { moreConfig = "syncinterval 1\n"; }

  // The options the repository gives fs1 from now on: with "quota=" and
  // the types when types is not empty.
  void setQuotaOptions(const std::string &types)
  {
    setRepositoryOptions(*node, types.empty() ? "" : "quota=" + types + ",");
  }
  // count bytes of a file in the mount from byte skip on, as od's hex.
  std::string bytesOf(const std::string &name, int skip, int count)
  {
    return run("od -A n -v -t x1 -j " + std::to_string(skip) + " -N " + std::to_string(count) + " /brix/fs1/" + name +
               " | tr -s \" \\n\" \" \"")
        .out;
  }
  // name in the root of fs1 holds content; written through the mount
  // while fs1 is mounted without quotas, then unmounted.
  void craft(const std::string &name, const std::string &content)
  {
    setQuotaOptions("");
    ASSERT_EQ(mount("fs1").rc, 0) << console();
    ASSERT_TRUE(node->writeVar("tmp/crafted", content));
    ASSERT_EQ(run("cp /var/brix/tmp/crafted /brix/fs1/" + name + " && echo ok").out, "ok\n");
    ASSERT_EQ(unmount(), "");
  }
  // The 8 bytes of record n of a quota file through the mount that hold
  // its id and checksum, and the 8 of its block usage.
  std::string idOf(const std::string &name, int n) { return bytesOf(name, n * 512, 4); }
  std::string usageOf(const std::string &name, int n) { return bytesOf(name, n * 512 + 24, 8); }
  std::string dumpQuota() { return run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump quota").out; }
  std::string lsRoot() { return run("ls -la /brix/fs1").out; }
  // The line of ls -la naming the file.
  std::string lsLine(const std::string &name)
  {
    return run("ls -la /brix/fs1 | grep \" " + name + "$\"").out;
  }
};

TEST_F(FuseQuotaTest, FirstQuotaMountCreatesTheFilesWithRootAndEmptyRecords)
{
  setQuotaOptions(kAllTypes);
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  for (const char *f : {"user.quota", "group.quota", "fileset.quota"})
    EXPECT_EQ(lsLine(f).substr(0, 10), "----------") << f << "\n" << lsRoot();
  // The root record: id 0, its checksum, both grace periods of 7 days.
  const std::string root = bytesOf("user.quota", 0, 128);
  EXPECT_EQ(root.substr(0, 25), " 00 00 00 00 5c 3e 5c 2d ") << root;
  EXPECT_EQ(bytesOf("user.quota", 72, 8), " 00 09 3a 80 00 09 3a 80 ") << root;
  // Record 1, one sector further, is the empty record that ends the file.
  EXPECT_EQ(bytesOf("user.quota", 512, 8), " 00 00 00 00 5c 2b e7 2d ");
  const std::string zeros = bytesOf("user.quota", 520, 120);
  EXPECT_EQ(zeros.find_first_not_of(" 0"), std::string::npos) << zeros;

  const std::string d = dumpQuota();
  EXPECT_TRUE(has(d, "\nDump Quota Manager for SG fs1\n")) << d;
  EXPECT_TRUE(has(d, "  quota type 0: enabled 1; on 1; default quotas 0\n")) << d;
  EXPECT_TRUE(has(d, "     root quota entry quotaId 0\n")) << d;
  EXPECT_TRUE(has(d, "                 USRQUOTA quota file inode ")) << d;
  EXPECT_TRUE(has(d, "  hash bucket 0:\n")) << d;
  EXPECT_TRUE(has(d, "       blocks   HL 0; SL 0; U 0; NA 0; D 0; G 604800\n")) << d;
  // The descriptor names the three files.
  auto inodeOf = [&](const char *label) {
    const std::string key = std::string(label) + " quota file inode ";
    const size_t at = d.find(key);
    return at == std::string::npos ? std::string("?") : std::to_string(atol(d.c_str() + at + key.size()));
  };
  const std::string sgDump = run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump stripe").out;
  EXPECT_TRUE(has(sgDump, "quota file inodes: user quota " + inodeOf("USRQUOTA") + ", group quota " +
                              inodeOf("GRPQUOTA") + " fileset quota " + inodeOf("FILESETQUOTA") + "\n"))
      << sgDump;

  // The manager answers which types it enforces.
  RunResult ls = run("timeout 120 " + TestNode::bin("qxlsfs") + " fs1 -Q 2>&1");
  EXPECT_TRUE(has(ls.out, "\n -Q  user;group;fileset Quotas enforced\n     none           Default quotas enabled\n"))
      << ls.out;

  // The unmount's final sync and a second mount: the same files, found
  // through the descriptor (not adopted again by their names).
  ASSERT_EQ(remount(), "") << console();
  EXPECT_FALSE(has(console(), "This file will be used as")) << console();
  EXPECT_EQ(bytesOf("user.quota", 0, 8), " 00 00 00 00 5c 3e 5c 2d ");
  EXPECT_TRUE(has(dumpQuota(), "     root quota entry quotaId 0\n")) << dumpQuota() << console();
}

// The quota lines of a list that arrives while the close of the report
// before it waits (held 1 second after its first half): the list's use
// interrupts the close, which steps aside at its next step, and the
// manager, this node, answers the list then, with the types it enforces.
// The close's mark stays on the file system while the list runs, and the
// next command finds it closed all the same.
TEST_F(FuseQuotaTest, AListThatInterruptsACloseShowsTheQuotasEnforced)
{
  setQuotaOptions(kAllTypes);
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(unmount(), "") << console();
  RunResult t = run("timeout 60 " + TestNode::bin("msgtool") + " debug test trigger delayCleanup 1");
  ASSERT_TRUE(eventually([&] { return has(console(), "Enabling trigger point delayCleanup"); })) << t.out << console();
  const std::string holding = "for i in $(seq 500); do " + TestNode::bin("debugcmdtool") +
                              " dump waiters | grep -q \"delayed\" && echo held && break; done; ";
  RunResult r = run(TestNode::bin("qxdf") + " fs1 -F >/dev/null && " + holding + "timeout 60 " +
                    TestNode::bin("qxlsfs") + " fs1 -Q 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  ASSERT_TRUE(has(r.out, "held\n")) << "the report's close was not met\n" << r.out << console();
  EXPECT_TRUE(has(r.out, "\n -Q  user;group;fileset Quotas enforced\n     none           Default quotas enabled\n"))
      << r.out << console();
  // The close after the list's use ends: a mount finds fs1 with its
  // quota files as before.
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_TRUE(has(dumpQuota(), "     root quota entry quotaId 0\n")) << dumpQuota() << console();
}

TEST_F(FuseQuotaTest, CraftedQuotaFilesAreAdoptedOrRepaired)
{
  // An id in records 3 and 5: record 5's values at record 3, the records
  // behind it one lower.
  ASSERT_NO_FATAL_FAILURE(craft("user.quota", quotaFile({root(), entry(100, 1000), entry(200, 2000), entry(300, 3000),
                                                           entry(400, 4000), entry(300, 5000), entry(600, 6000)})));
  setQuotaOptions(kAllTypes);
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(console(), "file user.quota containing quota information was found in the root directory. \n"
                             "This file will be used as USRQUOTA quota file.\n"))
      << console();
  EXPECT_EQ(idOf("user.quota", 3), " 00 00 01 2c ");
  EXPECT_EQ(usageOf("user.quota", 3), " 00 00 00 00 00 00 13 88 ");  // 5000
  EXPECT_EQ(idOf("user.quota", 4), " 00 00 01 90 ");                  // 400
  EXPECT_EQ(idOf("user.quota", 5), " 00 00 02 58 ");                  // 600 moved down
  EXPECT_EQ(bytesOf("user.quota", 6 * 512, 8), " 00 00 00 00 5c 2b e7 2d ");
  const std::string d = dumpQuota();
  EXPECT_TRUE(has(d, " id 300: filePos 3, flags 0x0,")) << d;
  EXPECT_TRUE(has(d, "       blocks   HL 0; SL 0; U 5000; NA 0; D 0; G 0\n")) << d;
  EXPECT_TRUE(has(d, " id 600: filePos 5, flags 0x0,")) << d;
  // An adopted file cannot be written through the mount.
  EXPECT_NE(run("echo x >> /brix/fs1/user.quota").rc, 0);
  ASSERT_EQ(unmount(), "");

  // Record 0 holding id 7: a root at record 0, every record one up.
  ASSERT_NO_FATAL_FAILURE(craft("group.quota", quotaFile({entry(7, 700), entry(8, 800)})));
  setQuotaOptions(kAllTypes);
  r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(console(), "The root quota entry is not found in its assigned record\n")) << console();
  EXPECT_EQ(bytesOf("group.quota", 0, 4), " 00 00 00 00 ");
  EXPECT_EQ(idOf("group.quota", 1), " 00 00 00 07 ");
  EXPECT_EQ(idOf("group.quota", 2), " 00 00 00 08 ");
  EXPECT_EQ(bytesOf("group.quota", 3 * 512, 8), " 00 00 00 00 5c 2b e7 2d ");
}

TEST_F(FuseQuotaTest, BadQuotaFilesAndOptionsFailTheMountAndTheDaemonGoesOn)
{
  ASSERT_NO_FATAL_FAILURE(captureSyslog());
  // A record inside the valid part whose checksum matches neither form:
  // the start fails, the file system panics, the error log says why.
  Rec bad = entry(200, 2000);
  bad.corrupt = true;
  ASSERT_NO_FATAL_FAILURE(craft("user.quota", quotaFile({root(), entry(100, 1000), bad})));
  setQuotaOptions(kAllTypes);
  EXPECT_NE(mount("fs1").rc, 0);
  EXPECT_TRUE(has(console(), "The quota record 2 in file user.quota is not valid.\n")) << console();
  EXPECT_TRUE(has(node->readVar("brixd.err"), ": quota record read at no address refused by its check.\n"))
      << node->readVar("brixd.err");
  EXPECT_TRUE(has(console(), "File System fs1 unmounted by the system with return code 214")) << console();
  EXPECT_TRUE(eventually([&] {
    return has(node->readVar("syslog.txt"), "Quota server initialization failed.  Error code 214.  Volume fs1");
  })) << node->readVar("syslog.txt");
  EXPECT_EQ(kill(daemon, 0), 0) << node->readVar("brixd.err");
  ASSERT_NO_FATAL_FAILURE(craft("user.quota", quotaFile({root()})));

  // A junk group.quota: the mount fails naming it; once it is removed
  // the next quota mount makes a new one.
  ASSERT_NO_FATAL_FAILURE(craft("group.quota", std::string(2048, 'j')));
  setQuotaOptions(kAllTypes);
  EXPECT_NE(mount("fs1").rc, 0);
  EXPECT_TRUE(has(console(), "file\ngroup.quota with no valid quota information was found in the root directory.\n"))
      << console();
  setQuotaOptions("");
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("rm /brix/fs1/group.quota && echo ok").out, "ok\n");
  ASSERT_EQ(unmount(), "");
  setQuotaOptions(kAllTypes);
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(bytesOf("group.quota", 0, 8), " 00 00 00 00 5c 3e 5c 2d ");
  ASSERT_EQ(unmount(), "");

  // "quota=" naming no type.
  setQuotaOptions("nothing");
  r = mount("fs1");
  EXPECT_NE(r.rc, 0);
  EXPECT_TRUE(has(r.out, "Invalid argument") || has(console(), "Invalid argument")) << r.out << console();
  setQuotaOptions("");
  r = mount("fs1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
}

TEST_F(FuseQuotaTest, TypesNoLongerNamedMakeTheirFilesOrdinaryAgain)
{
  setQuotaOptions(kAllTypes);
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_NE(run("echo x >> /brix/fs1/group.quota").rc, 0);
  ASSERT_EQ(unmount(), "");
  setQuotaOptions("userquota");
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  const std::string d = dumpQuota();
  EXPECT_TRUE(has(d, "  quota type 0: enabled 1; on 1; default quotas 0\n")) << d;
  EXPECT_TRUE(has(d, "  quota type 1: enabled 0; on 0; default quotas 0\n")) << d;
  EXPECT_TRUE(has(d, "  quota type 2: enabled 0; on 0; default quotas 0\n")) << d;
  const std::string sgDump = run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump stripe").out;
  EXPECT_TRUE(has(sgDump, ", group quota -1 fileset quota -1\n")) << sgDump;
  // Ordinary files again: written like any other.
  EXPECT_EQ(run("echo x >> /brix/fs1/group.quota && echo x >> /brix/fs1/fileset.quota && echo ok").out, "ok\n");
  EXPECT_NE(run("echo x >> /brix/fs1/user.quota").rc, 0);
}

TEST_F(FuseQuotaTest, TheRestartAfterKill9LoadsTheSameEntries)
{
  // The start-up's repair (an id twice) is written and forced before the
  // mount returns: a kill right after it loses none of it.
  ASSERT_NO_FATAL_FAILURE(craft("user.quota", quotaFile({root(), entry(100, 1000), entry(200, 2000), entry(100, 3000),
                                                           entry(400, 4000)})));
  setQuotaOptions(kAllTypes);
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  const std::string before = dumpQuota();
  ASSERT_TRUE(has(before, " id 400: filePos 3, flags 0x0,")) << before;
  ASSERT_NO_FATAL_FAILURE(killAndRemount());
  const std::string after = dumpQuota();
  EXPECT_TRUE(has(after, " id 100: filePos 1, flags 0x0,")) << after;
  EXPECT_TRUE(has(after, "       blocks   HL 0; SL 0; U 3000; NA 0; D 0; G 0\n")) << after;
  EXPECT_TRUE(has(after, " id 200: filePos 2, flags 0x0,")) << after;
  EXPECT_TRUE(has(after, " id 400: filePos 3, flags 0x0,")) << after;
  EXPECT_EQ(bytesOf("user.quota", 4 * 512, 8), " 00 00 00 00 5c 2b e7 2d ");
}

#ifdef KOVA_TEST_HOOKS
// The test hook changes an entry as a client's report would and marks it
// modified: the next sync writes it (a new entry takes the next record),
// an entry that holds nothing leaves its record to the last one, and the
// unmount's final sync leaves the file as the next mount reads it.
TEST_F(FuseQuotaTest, SyncsWriteChangedEntriesAndTheNextMountReadsThem)
{
  setQuotaOptions(kAllTypes);
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  auto setEntry = [&](const std::string &args) {
    return debugTest("quota fs1 0 " + args, "quota test entry: err ").out;
  };
  setEntry("500 1000 3 0");
  setEntry("600 2000 4 0");
  EXPECT_TRUE(eventually([&] { return idOf("user.quota", 2) == " 00 00 02 58 "; })) << dumpQuota();
  EXPECT_EQ(idOf("user.quota", 1), " 00 00 01 f4 ");
  EXPECT_EQ(usageOf("user.quota", 1), " 00 00 00 00 00 00 03 e8 ");
  EXPECT_EQ(bytesOf("user.quota", 3 * 512, 8), " 00 00 00 00 5c 2b e7 2d ");

  // Only a soft limit left: the entry goes, the last one takes its record.
  setEntry("500 0 0 100");
  EXPECT_TRUE(eventually([&] { return idOf("user.quota", 1) == " 00 00 02 58 "; }))
      << dumpQuota() << console() << node->readVar("brixd.err");
  EXPECT_EQ(bytesOf("user.quota", 2 * 512, 8), " 00 00 00 00 5c 2b e7 2d ");
  EXPECT_FALSE(has(dumpQuota(), " id 500:")) << dumpQuota();

  setEntry("700 3000 5 0");
  ASSERT_EQ(remount(), "") << console();
  const std::string d = dumpQuota();
  EXPECT_TRUE(has(d, " id 600: filePos 1, flags 0x0,")) << d;
  EXPECT_TRUE(has(d, " id 700: filePos 2, flags 0x0,")) << d;
  EXPECT_FALSE(has(d, " id 500:")) << d;

  // What a sync wrote is on disk once the sync after it began: a kill -9
  // then loses none of it.
  setEntry("900 9000 9 0");
  ASSERT_TRUE(eventually([&] { return idOf("user.quota", 3) == " 00 00 03 84 "; })) << dumpQuota();
  setEntry("901 9010 9 0");
  ASSERT_TRUE(eventually([&] { return idOf("user.quota", 4) == " 00 00 03 85 "; })) << dumpQuota();
  ASSERT_NO_FATAL_FAILURE(killAndRemount());
  const std::string k = dumpQuota();
  EXPECT_TRUE(has(k, " id 900: filePos 3, flags 0x0,")) << k;
  EXPECT_TRUE(has(k, "       blocks   HL 0; SL 0; U 9000; NA 0; D 0; G 0\n")) << k;
}

// A write stopped by the fault-injection point ends the daemon at once;
// the restart's recovery loads what the files held.
TEST_F(FuseQuotaTest, TheKillInWriteEntryEndsTheDaemonAndTheRestartLoads)
{
  setQuotaOptions(kAllTypes);
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  // The trigger first: the periodic sync could write the changed entry
  // between the two commands, and nothing would write one after it.
  node->armTrigger("killWriteEntry 1");
  run("timeout 60 " + TestNode::bin("msgtool") + " debug test quota fs1 0 800 1000 1 0");
  ASSERT_TRUE(eventually([&] { return has(node->readVar("brixd.err"), "Trigger point killWriteEntry reached"); }))
      << console() << node->readVar("brixd.err");
  ASSERT_TRUE(daemonCleanedUp()) << console();
  run("umount -l /brix/fs1");
  ASSERT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); }));
  ASSERT_TRUE(startDaemon()) << console();
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_TRUE(has(dumpQuota(), "     root quota entry quotaId 0\n")) << dumpQuota();
}
#endif

}  // namespace
