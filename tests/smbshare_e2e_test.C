// SMB share modes across nodes: fs1 mounted on two nodes of the
// multi-mount fixture.  No SMB server runs here, so the module's test
// hooks play its calls (`smb open|ctl|state|close`) on opens that stay
// open between them; the conflicting opens are ordinary ones through the
// FUSE mount.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/Eventually.h"
#include "tests/support/MultiMountTest.h"

namespace {

class SmbShare : public MultiMountTest
{
 protected:
  void SetUp() override
  {
    MultiMountTest::SetUp();
    if (HasFatalFailure())
      return;
    ASSERT_NO_FATAL_FAILURE(mountFirst(2));
    ASSERT_EQ(run(1, "echo a > /brix/fs1/s && sync").rc, 0);
    ino = run(1, "stat -c %i /brix/fs1/s").out;
    while (!ino.empty() && ino.back() == '\n')
      ino.pop_back();
    ASSERT_FALSE(ino.empty());
    // Node 2 knows the file before the tests open it.
    ASSERT_TRUE(eventually([&] { return run(2, "cat /brix/fs1/s").rc == 0; })) << logs(2);
  }
  void TearDown() override
  {
    for (auto &[i, slot] : held)
      nodes[i - 1]->hook("smb close " + slot);
    MultiMountTest::TearDown();
  }

  // An open of the file on node i kept by the hooks; its slot.
  std::string smbOpen(int i, int flags)
  {
    const std::string r = nodes[i - 1]->hook("smb open " + ino + " " + std::to_string(flags));
    const size_t at = r.find("open 0 slot ");
    EXPECT_NE(at, std::string::npos) << r << logs(i);
    if (at == std::string::npos)
      return "";
    std::string slot = r.substr(at + 12);
    while (!slot.empty() && (slot.back() == '\n' || slot.back() == ' '))
      slot.pop_back();
    held.push_back({i, slot});
    return slot;
  }
  std::string ctl(int i, const std::string &slot, int cmd, int bits)
  {
    std::string r = nodes[i - 1]->hook("smb ctl " + slot + " " + std::to_string(cmd) + " " + std::to_string(bits));
    while (!r.empty() && r.back() == '\n')
      r.pop_back();
    return r.rfind("ok ", 0) == 0 ? r.substr(3) : r;
  }
  // An ordinary write open through the mount on node i: its shell's
  // error text ("" when it opened).
  std::string writeOpen(int i)
  {
    RunResult r = run(i, "sh -c 'echo b >> /brix/fs1/s' 2>&1");
    return r.rc == 0 ? "" : r.out;
  }

  std::string ino;
  std::vector<std::pair<int, std::string>> held;
};

// An open that denies write M on node 1 refuses a write open on node 2,
// with EACCES since the deny is the open's own (not a flagged share
// reservation); reads go on; the deny given back lets the writer in.
TEST_F(SmbShare, ADenyOnOneNodeRefusesAConflictingOpenOnAnother)
{
  const std::string s = smbOpen(1, 1);
  ASSERT_FALSE(s.empty());
  // Command 3 keeps the deny-modify bit: read, deny write M.
  ASSERT_EQ(ctl(1, s, 3, 0x22), "rc 0") << logs(1);
  EXPECT_NE(nodes[0]->hook("smb state " + s).find("share [ R(2) D: M(1) ] own 0x62"), std::string::npos)
      << nodes[0]->hook("smb state " + s);
  EXPECT_NE(writeOpen(2).find("Permission denied"), std::string::npos) << logs(2) << logs(1);
  // The same refusal on node 1 itself, without asking any other node.
  EXPECT_NE(nodes[0]->hook("smb open " + ino + " 2").find("open 13"), std::string::npos);
  // A read open is no conflict.
  EXPECT_EQ(run(2, "cat /brix/fs1/s").rc, 0) << logs(2);
  ASSERT_EQ(ctl(1, s, 4, 0x22), "rc 0");
  EXPECT_EQ(writeOpen(2), "") << logs(2) << logs(1);
  EXPECT_EQ(run(2, "cat /brix/fs1/s").out, "a\nb\n");
}

// Under POSIX locking semantics command 1 drops the deny-modify bit, so a
// writer elsewhere is not refused; commands 0 and above 5, or bits
// outside the six share bits, are refused with EINVAL.
TEST_F(SmbShare, CommandOneDropsDenyModifyAndBadCommandsAreRefused)
{
  const std::string s = smbOpen(1, 1);
  ASSERT_FALSE(s.empty());
  ASSERT_EQ(ctl(1, s, 1, 0x22), "rc 0") << logs(1);
  EXPECT_NE(nodes[0]->hook("smb state " + s).find("share [ R(2) D: ] own 0x60"), std::string::npos)
      << nodes[0]->hook("smb state " + s);
  EXPECT_EQ(writeOpen(2), "") << logs(2) << logs(1);
  // Command 5 does not wait for the other node's writer: its deny of write
  // M, kept, is refused at once.
  const std::string w = smbOpen(2, 2);
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(ctl(1, s, 5, 0x02), "rc 13") << logs(1);
  for (int cmd : {0, 6, -1})
    EXPECT_EQ(ctl(1, s, cmd, 0x20), "rc 22") << cmd;
  EXPECT_EQ(ctl(1, s, 3, 0x40), "rc 22");
}

// A shared oplock on node 1 is broken when node 2 opens for writing: the
// holder's file server is told (the host records the break, down to
// level 0), the oplock goes, and node 2's open goes on.
TEST_F(SmbShare, AnOplockOnOneNodeIsBrokenByAWriteOpenOnAnother)
{
  const std::string s = smbOpen(1, 1);
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(ctl(1, s, 0, 0), "rc 22");
  std::string r = nodes[0]->hook("smb oplock " + s + " 1 1");
  ASSERT_NE(r.find("rc 0 granted 1"), std::string::npos) << r << logs(1);
  EXPECT_NE(nodes[0]->hook("smb state " + s).find("oplock 1"), std::string::npos);
  EXPECT_NE(nodes[0]->admin("oplockbreaks").out.find("breaks 0 "), std::string::npos);
  EXPECT_EQ(writeOpen(2), "") << logs(2) << logs(1);
  EXPECT_NE(nodes[0]->admin("oplockbreaks").out.find("breaks 1 level 0"), std::string::npos)
      << nodes[0]->admin("oplockbreaks").out;
  EXPECT_NE(nodes[0]->hook("smb state " + s).find("oplock 0"), std::string::npos)
      << nodes[0]->hook("smb state " + s);
  // Command 33 is the daemon's (or root's): nobody gets 1, and words that
  // name no instance of a file are refused.
  EXPECT_TRUE(nodes[0]->kxclient("--as-nobody block 33 0 0 0 0").contains("result=1 errno=0"));
  EXPECT_TRUE(nodes[0]->kxclient("block 33 0 0x10 0 0").contains("result=22 errno=0"));
  // Node 2's writer has closed: asked again, the oplock comes back
  // (node 2 gives the token's write right up).
  r = nodes[0]->hook("smb oplock " + s + " 1 1");
  EXPECT_NE(r.find("rc 0 granted 1"), std::string::npos) << r << logs(1);
}

// An exclusive oplock on node 1 whose file server stays silent (the host
// records the break; nothing gives the level up): node 2's write open is
// refused once the holder's wait (a second for another node's revoke)
// has run out, and the holder keeps its level.  Given up, the writer gets
// in.
TEST_F(SmbShare, AnExclusiveOplockWhoseHolderStaysSilentKeepsAnotherNodesWriterOut)
{
  const std::string s = smbOpen(1, 1);
  ASSERT_FALSE(s.empty());
  std::string r = nodes[0]->hook("smb oplock " + s + " 1 2");
  ASSERT_NE(r.find("rc 0 granted 2"), std::string::npos) << r << logs(1);
  EXPECT_NE(writeOpen(2).find("Device or resource busy"), std::string::npos) << logs(2) << logs(1);
  EXPECT_NE(nodes[0]->admin("oplockbreaks").out.find("breaks 1 level 0"), std::string::npos)
      << nodes[0]->admin("oplockbreaks").out;
  EXPECT_NE(nodes[0]->hook("smb state " + s).find("oplock 2"), std::string::npos) << nodes[0]->hook("smb state " + s);
  r = nodes[0]->hook("smb oplock " + s + " 1 0");
  ASSERT_NE(r.find("rc 0 granted 0"), std::string::npos) << r << logs(1);
  EXPECT_EQ(writeOpen(2), "") << logs(2) << logs(1);
}

// A read delegation (slot 53) on node 1 is its open's shared oplock with
// a cookie: unlike a shared oplock, a write open on node 2 recalls it and
// waits for the holder, and a holder that stays silent keeps the writer
// out (EBUSY) and its level, not its cookie; given back, the writer gets
// in.  A read delegation beside
// another open's writer on node 1 is not granted (EAGAIN), and a kind
// and flags that disagree are refused (EINVAL).
TEST_F(SmbShare, ADelegationIsRecalledAndWaitedForUnlikeASharedOplock)
{
  const std::string s = smbOpen(1, 1);
  ASSERT_FALSE(s.empty());
  auto deleg = [&](const std::string &slot, int kind, int flags) {
    std::string r = nodes[0]->hook("smb deleg " + slot + " " + std::to_string(kind) + " " + std::to_string(flags));
    while (!r.empty() && r.back() == '\n')
      r.pop_back();
    return r;
  };
  auto state = [&] { return nodes[0]->hook("smb state " + s); };
  ASSERT_EQ(deleg(s, 1, 0), "ok rc 0") << logs(1);
  EXPECT_NE(state().find("oplock 1 delegated 1"), std::string::npos) << state();
  EXPECT_NE(nodes[0]->admin("oplockbreaks").out.find("breaks 0 "), std::string::npos);
  EXPECT_NE(writeOpen(2).find("Device or resource busy"), std::string::npos) << logs(2) << logs(1);
  EXPECT_NE(nodes[0]->admin("oplockbreaks").out.find("breaks 1 level 0"), std::string::npos)
      << nodes[0]->admin("oplockbreaks").out;
  // The holder kept its level; the recall took the cookie.
  EXPECT_NE(state().find("oplock 1 delegated 0"), std::string::npos) << state();
  for (auto [kind, flags] : {std::pair{0, 0}, {1, 2}, {2, 8}, {3, 0}})
    EXPECT_EQ(deleg(s, kind, flags), "ok rc 22") << kind << " " << flags;
  ASSERT_EQ(deleg(s, 0, 2), "ok rc 0") << logs(1);
  EXPECT_NE(state().find("oplock 0 delegated 0"), std::string::npos) << state();
  EXPECT_EQ(writeOpen(2), "") << logs(2) << logs(1);

  // Another open of node 1 writes: no read delegation beside it.
  const std::string w = smbOpen(1, 2);
  ASSERT_FALSE(w.empty());
  ASSERT_NE(nodes[0]->hook("smb oplock " + w + " 2 0").find("rc 0"), std::string::npos) << logs(1);
  EXPECT_EQ(deleg(s, 1, 0), "ok rc 11") << logs(1);
  EXPECT_NE(state().find("oplock 0 delegated 0"), std::string::npos) << state();
}

// A write delegation recalled by a thread of the NFSv4 server itself (a
// second open of node 1 made on such a thread) is told to the holder and
// the open answers EAGAIN at once, so that the server tries again rather
// than wait for itself (another thread would wait 30 s for the holder).
TEST_F(SmbShare, AWriteDelegationRecalledByTheNfsServerItselfAnswersEagain)
{
  const std::string s = smbOpen(1, 1);
  ASSERT_FALSE(s.empty());
  std::string r = nodes[0]->hook("smb deleg " + s + " 2 0");
  ASSERT_NE(r.find("rc 0"), std::string::npos) << r << logs(1);
  EXPECT_NE(nodes[0]->hook("smb state " + s).find("oplock 2 delegated 1"), std::string::npos)
      << nodes[0]->hook("smb state " + s);
  r = nodes[0]->hook("smb nfs4open " + ino + " 2");
  EXPECT_NE(r.find("open 11"), std::string::npos) << r << logs(1);
  EXPECT_EQ(r.find(" slot "), std::string::npos) << r;
  EXPECT_NE(nodes[0]->admin("oplockbreaks").out.find("breaks 1 level 0"), std::string::npos)
      << nodes[0]->admin("oplockbreaks").out;
}

// Without SMB semantics (POSIX file locking, the default) a remove or
// rename asks for no share mode: a deny held on node 1 keeps neither.
TEST_F(SmbShare, ADenyKeepsNoFileFromGoingUnderPosixSemantics)
{
  const std::string s = smbOpen(1, 1);
  ASSERT_FALSE(s.empty());
  ASSERT_EQ(ctl(1, s, 3, 0x22), "rc 0") << logs(1);
  RunResult r = run(2, "mv /brix/fs1/s /brix/fs1/t 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out << logs(2) << logs(1);
  r = run(2, "rm /brix/fs1/t 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out << logs(2) << logs(1);
}

// With SMB semantics (`qxcrfs -D nfs4`) a remove or rename holds access
// to read and write its file while it works, so an open that denies write
// M keeps its file where it is, against node 2 and node 1 alike (EACCES:
// the deny is the open's own); files nobody denies go on, and once the
// deny is given back so does this one.
class SmbShareNfs4 : public SmbShare
{
 protected:
  SmbShareNfs4() { createOptions = " -D nfs4"; }
};

TEST_F(SmbShareNfs4, ADenyKeepsItsFileFromBeingRemovedOrRenamedOnAnyNode)
{
  ASSERT_EQ(run(1, "echo o > /brix/fs1/o && sync").rc, 0);
  const std::string s = smbOpen(1, 1);
  ASSERT_FALSE(s.empty());
  ASSERT_EQ(ctl(1, s, 3, 0x22), "rc 0") << logs(1);
  for (int i : {2, 1})
  {
    RunResult r = run(i, "mv /brix/fs1/s /brix/fs1/t 2>&1");
    EXPECT_NE(r.rc, 0) << i;
    EXPECT_NE(r.out.find("Permission denied"), std::string::npos) << i << ": " << r.out << logs(i);
    r = run(i, "rm /brix/fs1/s 2>&1");
    EXPECT_NE(r.rc, 0) << i;
    EXPECT_NE(r.out.find("Permission denied"), std::string::npos) << i << ": " << r.out << logs(i);
  }
  EXPECT_EQ(run(2, "cat /brix/fs1/s").out, "a\n") << logs(2);
  // Opens that deny nothing, reading and writing, keep no file.
  RunResult r = run(2, "exec 3</brix/fs1/o 4>>/brix/fs1/o; mv /brix/fs1/o /brix/fs1/p && rm /brix/fs1/p 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out << logs(2);
  ASSERT_EQ(ctl(1, s, 4, 0x22), "rc 0");
  r = run(2, "mv /brix/fs1/s /brix/fs1/t 2>&1 && rm /brix/fs1/t 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out << logs(2) << logs(1);
  EXPECT_TRUE(eventually([&] { return run(1, "ls /brix/fs1/s /brix/fs1/t 2>/dev/null").out.empty(); }));
}

// A share reservation (slot 52) changes an open's share bits to what it
// names in steps: bits held beyond them go back first, then the missing
// ones are taken, so reserving R after R and M gives back M only and a
// second call has nothing left to do.  A deny it reserves refuses another
// node's writer; the release gives it back.
TEST_F(SmbShareNfs4, AShareReservationTakesOrGivesBackOnlyWhatDiffers)
{
  const std::string s = smbOpen(1, 1);
  ASSERT_FALSE(s.empty());
  auto state = [&] { return nodes[0]->hook("smb state " + s); };
  auto reserve = [&](int flags, int bits) {
    std::string r = nodes[0]->hook("smb reserve " + s + " " + std::to_string(flags) + " " + std::to_string(bits));
    while (!r.empty() && r.back() == '\n')
      r.pop_back();
    return r;
  };
  ASSERT_NE(state().find("share [ R(1) D: ] own 0x60"), std::string::npos) << state();
  EXPECT_EQ(reserve(0, 0x30), "ok rc 0") << logs(1);
  EXPECT_NE(state().find("share [ R(1) M(1) D: ] own 0x70"), std::string::npos) << state();
  // A give-back takes the share marker out of the open's word with its
  // bits; the share bits left are what counts.
  EXPECT_EQ(reserve(0, 0x20), "ok rc 0");
  EXPECT_NE(state().find("share [ R(1) D: ] own 0x20"), std::string::npos) << state();
  EXPECT_EQ(reserve(0, 0x20), "ok rc 0");
  EXPECT_NE(state().find("share [ R(1) D: ] own 0x20"), std::string::npos) << state();
  EXPECT_EQ(reserve(0, 0x22), "ok rc 0");
  EXPECT_NE(state().find("share [ R(1) D: M(1) ] own 0x62"), std::string::npos) << state();
  EXPECT_NE(writeOpen(2).find("Text file busy"), std::string::npos) << logs(2) << logs(1);
  EXPECT_EQ(reserve(2, 0x02), "ok rc 0");
  EXPECT_NE(state().find("share [ R(1) D: ] own 0x20"), std::string::npos) << state();
  EXPECT_EQ(writeOpen(2), "") << logs(2) << logs(1);
  // Flags and bits it does not know.
  EXPECT_EQ(reserve(8, 0x20), "ok rc 22");
  EXPECT_EQ(reserve(0, 0x40), "ok rc 22");
}

// A share reservation's deny is a flagged one: an ordinary writer on node
// 2 is refused with the share conflict 708 (ETXTBSY) rather than the
// SMB open's own deny 13, an SMB open there still gets EACCES (its
// command turns 708 into 13), and a remove on node 2 goes on, as an NFS
// share reservation keeps no name; a rename still stops.
TEST_F(SmbShareNfs4, AShareReservationsDenyRefusesOpensButKeepsNoName)
{
  const std::string s = smbOpen(1, 1);
  ASSERT_FALSE(s.empty());
  const std::string r = nodes[0]->hook("smb reserve " + s + " 0 " + std::to_string(0x22));
  ASSERT_NE(r.find("rc 0"), std::string::npos) << r << logs(1);
  EXPECT_NE(writeOpen(2).find("Text file busy"), std::string::npos) << logs(2) << logs(1);
  const std::string w = smbOpen(2, 1);
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(ctl(2, w, 3, 0x10), "rc 13") << logs(2);
  RunResult m = run(2, "mv /brix/fs1/s /brix/fs1/t 2>&1");
  EXPECT_NE(m.rc, 0) << m.out;
  m = run(2, "rm /brix/fs1/s 2>&1");
  EXPECT_EQ(m.rc, 0) << m.out << logs(2) << logs(1);
  EXPECT_TRUE(eventually([&] { return run(1, "ls /brix/fs1/s 2>/dev/null").out.empty(); }));
}

// Without SMB semantics a share reservation is refused (EPERM).
TEST_F(SmbShare, AShareReservationNeedsSmbSemantics)
{
  const std::string s = smbOpen(1, 1);
  ASSERT_FALSE(s.empty());
  EXPECT_NE(nodes[0]->hook("smb reserve " + s + " 0 48").find("rc 1"), std::string::npos);
  EXPECT_NE(nodes[0]->hook("smb state " + s).find("own 0x60"), std::string::npos);
}

}  // namespace
