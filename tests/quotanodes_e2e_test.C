// Quotas over three nodes that mount fs1, node 1 its manager: one user's
// hard limit holds over the writes of all nodes together, the share
// traffic shows in the dumps (shares handed out while writes go on, given
// back after idle syncs and at an unmount), and when node 1's daemon is
// killed the new manager loads the limits and the writes below them go
// on.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/MultiMountTest.h"

namespace {

class QuotaNodes : public MultiMountTest
{
 protected:
  void SetUp() override
  {
    sharedFileDisks = true;
    moreManagerNodes = {3};
    namePrefix = "quonodes";
    fs1Options = "rw,quota=userquota,";
    // The daemon's periodic sync every second: the kernel passes no file
    // system sync to a FUSE mount.
    extraCfg = "syncinterval 1\n";
    ASSERT_NO_FATAL_FAILURE(MultiMountTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(mountFirst(mountedNodes));
    ASSERT_EQ(run(2, "mkdir /brix/fs1/u && chown 1000:1000 /brix/fs1/u && echo ok").out, "ok\n");
  }
  // The nodes 1 to n that mount fs1 at the start.
  int mountedNodes = kNodes;
  static bool has(const std::string &s, const std::string &what) { return s.find(what) != std::string::npos; }
  std::string dumpQuota(int i) { return run(i, "timeout 120 " + TestNode::bin("debugcmdtool") + " dump quota").out; }
  // Figure `field` of the blocks line of id 1000 in node i's manager
  // ("Manager") or client ("Client") section; -1 when there is none.
  long long figure(int i, const std::string &section, const std::string &field)
  {
    const std::string d = dumpQuota(i);
    const size_t s = d.find("Dump Quota " + section + " for SG");
    const size_t at = d.find(" id 1000:", s);
    if (s == std::string::npos || at == std::string::npos)
      return -1;
    const size_t f = d.find(" " + field + " ", d.find("blocks", at));
    return f == std::string::npos ? -1 : atoll(d.c_str() + f + field.size() + 2);
  }
  // The user's hard block limit set on node i with qxedquota.
  void setHardLimit(int i, const std::string &limit)
  {
    ASSERT_EQ(run(i, "printf '#!/bin/sh\\nsed -i \"/^fs1: blocks/s/hard = [0-9]*K)/hard = " + limit +
                         ")/\" \"$1\"\\n' > /var/brix/sethard && chmod +x /var/brix/sethard && echo ok")
                  .out,
              "ok\n");
    RunResult r = run(i, "EDITOR=/var/brix/sethard timeout 120 " + TestNode::bin("qxedquota") + " -u 1000 2>&1");
    ASSERT_EQ(r.rc, 0) << r.out << logs(i) << logs(1);
  }
  RunResult asUser(int i, const std::string &line)
  {
    return run(i, "setpriv --reuid=1000 --regid=1000 --clear-groups " + line + " 2>&1");
  }
};

TEST_F(QuotaNodes, OneUsersLimitHoldsOverTheWritesOfAllNodes)
{
  ASSERT_NO_FATAL_FAILURE(setHardLimit(2, "8M"));
  EXPECT_EQ(figure(1, "Manager", "HL"), 1024) << dumpQuota(1);
  RunResult r = asUser(2, "dd if=/dev/zero of=/brix/fs1/u/a bs=1M count=6 conv=fsync");
  ASSERT_EQ(r.rc, 0) << r.out << logs(2);
  r = asUser(3, "dd if=/dev/zero of=/brix/fs1/u/b bs=1M count=6 conv=fsync");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "Disk quota exceeded")) << r.out << logs(3);
  // Once the usage is reported, it stays within the limit.
  ASSERT_TRUE(eventually([&] {
    const long long u = figure(1, "Manager", "U");
    return u > 6 * 128 && figure(1, "Manager", "D") <= 1024 - u;
  })) << dumpQuota(1) << dumpQuota(2) << dumpQuota(3);
  EXPECT_LE(figure(1, "Manager", "U"), 1024) << dumpQuota(1);

  // Idle syncs give the unreserved share back; an unmount gives the rest.
  EXPECT_TRUE(eventually([&] { return figure(2, "Client", "S") == figure(2, "Client", "NA"); }, std::chrono::seconds(120)))
      << dumpQuota(2);
  ASSERT_EQ(run(2, "timeout 60 umount /brix/fs1 && echo ok").out, "ok\n");
  EXPECT_TRUE(eventually([&] { return figure(2, "Client", "S") == -1; })) << dumpQuota(2);
  EXPECT_TRUE(eventually([&] { return figure(1, "Manager", "D") == 0 || figure(3, "Client", "S") > 0; }))
      << dumpQuota(1) << dumpQuota(3);
  EXPECT_TRUE(alive(1) && alive(2) && alive(3)) << logs(1) << logs(2) << logs(3);
}

// A first write takes a share of 640 subblocks, which the manager counts
// in doubt until node 2 reports what it used; 20 idle syncs give the rest
// back, and after an unmount nothing of node 2's is in doubt.
TEST_F(QuotaNodes, SharesGoOutWithTheFirstWriteAndComeBackWhenIdle)
{
  ASSERT_NO_FATAL_FAILURE(setHardLimit(2, "10M"));
  EXPECT_EQ(figure(2, "Client", "S"), 0) << "the new limit took every share back: " << dumpQuota(2);
  ASSERT_TRUE(eventually([&] { return figure(1, "Manager", "D") == 0; })) << dumpQuota(1);
  const long long before = figure(1, "Manager", "U");
  RunResult r = asUser(2, "dd if=/dev/zero of=/brix/fs1/u/a bs=256k count=1 conv=fsync");
  ASSERT_EQ(r.rc, 0) << r.out;
  // Reported at a sync: the block's 32 subblocks are usage, the rest of
  // the share is still node 2's.
  ASSERT_TRUE(eventually([&] { return figure(1, "Manager", "U") == before + 32; })) << dumpQuota(1);
  EXPECT_EQ(figure(1, "Manager", "D"), 640 - 32) << dumpQuota(1);
  EXPECT_EQ(figure(2, "Client", "S"), 640 - 32) << dumpQuota(2);
  EXPECT_TRUE(eventually([&] { return figure(2, "Client", "S") == 0 && figure(1, "Manager", "D") == 0; },
                         std::chrono::seconds(120)))
      << dumpQuota(1) << dumpQuota(2);
  EXPECT_EQ(figure(2, "Client", "NA"), 0) << dumpQuota(2);
  r = asUser(2, "dd if=/dev/zero of=/brix/fs1/u/b bs=256k count=1 conv=fsync");
  ASSERT_EQ(r.rc, 0) << r.out;
  ASSERT_EQ(run(2, "timeout 60 umount /brix/fs1 && echo ok").out, "ok\n");
  EXPECT_TRUE(eventually([&] { return figure(1, "Manager", "D") == 0 && figure(1, "Manager", "U") == before + 64; }))
      << dumpQuota(1);
}

TEST_F(QuotaNodes, TheNewManagerLoadsTheLimitsAndWritesBelowThemGoOn)
{
  ASSERT_NO_FATAL_FAILURE(setHardLimit(2, "64M"));
  // Writes on node 2 while node 1's daemon dies.
  ASSERT_EQ(run(2, "(setpriv --reuid=1000 --regid=1000 --clear-groups sh -c 'for i in 1 2 3 4 5 6 7 8; do "
                   "dd if=/dev/zero of=/brix/fs1/u/f$i bs=1M count=2 conv=fsync 2>/dev/null || echo fail $i; "
                   "done; echo done' > /var/brix/writes.out 2>&1 &) && echo started")
                .out,
            "started\n");
  ASSERT_TRUE(eventually([&] { return run(2, "ls /brix/fs1/u | wc -l").out != "0\n"; }));
  killDaemon(1);
  ASSERT_TRUE(eventually([&] { return has(dumpQuota(3), "Dump Quota Manager for SG fs1"); }, std::chrono::seconds(180)))
      << dumpQuota(3) << logs(3);
  EXPECT_TRUE(eventually([&] { return has(run(2, "cat /var/brix/writes.out").out, "done"); }, std::chrono::seconds(300)))
      << run(2, "cat /var/brix/writes.out").out << logs(2) << logs(3);
  const std::string w = run(2, "cat /var/brix/writes.out").out;
  EXPECT_FALSE(has(w, "fail")) << "nothing below the limit is refused: " << w << logs(2) << logs(3);
  EXPECT_EQ(figure(3, "Manager", "HL"), 64 * 128) << dumpQuota(3);
  EXPECT_TRUE(alive(2) && alive(3)) << logs(2) << logs(3);
}

// Quota messages from the wire, sent by a raw peer in node 3's namespace
// speaking as node 3, which does not mount (the raw peer takes over its
// connections): records cut short, with counts beyond their data or no
// whole name get error replies (22) from the manager, and a file system
// unknown there 231; a client refuses a switch from a node that is not
// the manager (1) and keeps its quotas on.  No daemon stops, and the
// limits still hold.
class QuotaRawPeer : public QuotaNodes
{
 protected:
  QuotaRawPeer() { mountedNodes = 2; }
};

TEST_F(QuotaRawPeer, CutShortRecordsAndASwitchFromAMemberGetErrorReplies)
{
  const std::string fs1 = "66733100";
  struct Case
  {
    const char *what;
    int to;
    uint32_t type;
    std::string body;
    const char *answer;
  };
  const Case table[] = {
    {"a share request with the name alone", 1, 0, fs1, "253 22"},
    {"a share request cut short", 1, 0, fs1 + "000000", "253 22"},
    {"a sync that counts five records and holds none", 1, 23, fs1 + "0500000000000000", "253 22"},
    {"an edit cut short", 1, 18, fs1 + "01000000", "253 22"},
    {"a name without its NUL", 1, 0, "667331", "253 22"},
    {"a file system unknown here", 1, 0, "66733900" + std::string(64, '0'), "253 231"},
    {"user quotas off, from a node that is not the manager", 2, 7, fs1 + "00000000", "253 1"},
    // Share returned for an id the manager never saw is no error: an empty
    // reply.
    {"a relinquish for an id the manager does not know", 1, 2, fs1 + hexWordsLE({4242, 0, 0, 0, 0, 0, 0, 0}), "255"},
    // The reply starts with the installed words: user quotas only.
    {"a query of the manager", 1, 4, fs1, "255 1"},
  };
  // Node 2 first: once the raw peer has taken node 3's connection, node
  // 3 is soon taken for failed, and then nothing from it is acted on.
  for (int to : {2, 1})
  {
    std::vector<std::string> msgs;
    std::vector<const Case *> sent;
    for (const Case &c : table)
      if (c.to == to)
      {
        msgs.push_back(rawHeader(3, 12, c.type, 700 + uint32_t(sent.size()), c.body.size() / 2) + c.body);
        sent.push_back(&c);
      }
    std::string raws;
    std::map<uint32_t, std::string> got = rawCalls(3, to, msgs, &raws);
    for (size_t k = 0; k < sent.size(); k++)
      EXPECT_EQ(got[700 + uint32_t(k)], sent[k]->answer) << sent[k]->what << "\n" << raws << logs(to);
  }
  for (int i = 1; i <= 2; i++)
    EXPECT_TRUE(alive(i)) << i << logs(i);
  EXPECT_TRUE(has(dumpQuota(2), "quota type 0: enabled 1; on 1;")) << dumpQuota(2);
  ASSERT_NO_FATAL_FAILURE(setHardLimit(2, "1M"));
  RunResult r = asUser(2, "dd if=/dev/zero of=/brix/fs1/u/a bs=1M count=2 conv=fsync");
  EXPECT_TRUE(has(r.out, "Disk quota exceeded")) << r.out << logs(2);
}

// A peer of the other byte order asks for a share: the manager reads the
// id in the peer's order and answers in its own, so the id comes back as
// the peer meant it (read in the peer's order it would be 0x34120000).
TEST_F(QuotaRawPeer, AShareRequestFromAPeerOfTheOtherByteOrderIsReadInItsOrder)
{
  const std::string request = "66733100" + hexWords({4660, 0, 0, 1, 0, 0, 0, 0});
  std::string raws;
  std::map<uint32_t, std::string> got =
      rawCalls(3, 1, {rawHeaderBE(3, 12, 0, 800, request.size() / 2) + request}, &raws, true);
  EXPECT_EQ(got[800], "255 4660") << raws << logs(1);
  EXPECT_TRUE(alive(1)) << logs(1);
}

// A file system mounted without quotas: its manager has no quota manager.
class QuotaRawPeerNoQuota : public MultiMountTest
{
 protected:
  void SetUp() override
  {
    sharedFileDisks = true;
    namePrefix = "quonone";
    fs1Options = "rw,";
    ASSERT_NO_FATAL_FAILURE(MultiMountTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(mountFirst(2));
  }
};

// A starting client learns that the file system has no quota option (245,
// not 237: it was mounted without one), and a quota command's request is
// refused with 237.
TEST_F(QuotaRawPeerNoQuota, AQueryAndAListOfAFileSystemWithoutQuotasAreRefused)
{
  const std::string fs1 = "66733100";
  const std::string list = fs1 + hexWordsLE({1, 0, 0, 0, 0, 0, 0}) + hexWordsLE({1000, 0, 0});
  std::string raws;
  std::map<uint32_t, std::string> got = rawCalls(
      3, 1, {rawHeader(3, 12, 4, 900, fs1.size() / 2) + fs1, rawHeader(3, 12, 16, 901, list.size() / 2) + list},
      &raws);
  EXPECT_EQ(got[900], "253 245") << raws << logs(1);
  EXPECT_EQ(got[901], "253 237") << raws << logs(1);
  EXPECT_TRUE(alive(1)) << logs(1);
}

}  // namespace
