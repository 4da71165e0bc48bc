// The DMAPI identifiers on one node: the daemon and the module take
// numbers from the same counters of the shared segment under the same
// mutex, so that no token of the node repeats whichever process made it.
// Test builds only: the module's side is its `dm` hook, the daemon's the
// debug command's "test dmseq".  And the module's copy of the node's
// sessions as the daemon's commands 103 to 105 see and change it.  And the
// data-management calls of command 102 as the tests' application
// (tests/dmapi/dmtest) makes them, as the superuser and as another user.
#include <ctype.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/FuseFsTest.h"
#include "tests/support/TestNode.h"

namespace {

class DmapiNodeTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    node = std::make_unique<TestNode>("dmapi");
    ASSERT_TRUE(node->start());
    ASSERT_TRUE(node->startHost());
    node->exec("mkdir -p /var/brix/etc /var/brix/tmp");
    node->writeVar("etc/brix.cfg", "clustertype single\npagepool 16M\ndmapiEnable\n");
    RunResult r = node->exec("sh -c 'setsid " + TestNode::bin("brixd") +
                             " >/var/brix/brixd.out 2>/var/brix/brixd.err & echo $!'");
    daemon = atoi(r.out.c_str());
    ASSERT_GT(daemon, 0);
    ASSERT_TRUE(eventually([&] { return out().find("brixd ready") != std::string::npos || kill(daemon, 0) != 0; }));
    ASSERT_NE(out().find("brixd ready"), std::string::npos) << out() << node->readVar("brixd.err");
  }
  void TearDown() override
  {
    if (node && daemon > 0)
      node->signalProcess(daemon, SIGKILL);
  }
  std::string out() { return node->readVar("brixd.out"); }
  RunResult dmtest(const std::string &args, bool asRoot = true)
  {
    const std::string user = asRoot ? "" : "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    return node->exec(user + TestNode::bin("dmtest") + " " + args);
  }
  // "call N: R ..." lines of `dmtest calls`: the raw result by number.
  std::map<int, long> callResults(bool asRoot)
  {
    RunResult r = dmtest("calls", asRoot);
    std::map<int, long> results;
    size_t at = 0;
    while ((at = r.out.find("call ", at)) != std::string::npos)
    {
      char *end = nullptr;
      const int n = static_cast<int>(strtol(r.out.c_str() + at + 5, &end, 10));
      if (end != nullptr && *end == ':')
        results[n] = strtol(end + 1, nullptr, 10);
      at += 5;
    }
    return results;
  }
  static unsigned long long hexField(const std::string &text, const std::string &key)
  {
    return strtoull(field(text, key).c_str(), nullptr, 16);
  }

  std::unique_ptr<TestNode> node;
  int daemon = -1;
};

// Four host threads and four daemon threads take tokens at once.  With
// the counter put ahead of the clock every number is the last one plus
// one, so a step that another process's step overwrote would leave the
// counter short of the numbers handed out.
TEST_F(DmapiNodeTest, TokensOfTheModuleAndTheDaemonNeverRepeat)
{
  const int kEach = 20000, kDaemonEach = 100000, kThreads = 4;
  std::string ahead = node->hook("dm seqahead");
  ASSERT_NE(ahead.find("last "), std::string::npos) << ahead;
  const unsigned long long start = hexField(ahead, "last");

  node->hook("gate 5 close");
  std::vector<std::string> ids;
  for (int i = 0; i < kThreads; i++)
  {
    ids.push_back(node->hookBg("dm seq " + std::to_string(kEach) + " g5"));
    ASSERT_NE(ids.back(), "");
  }
  // The daemon's four in the background; the host's start once the
  // daemon's are under way.
  const std::string cmd = "timeout 120 " + TestNode::bin("msgtool") + " debug test dmseq " +
                          std::to_string(kDaemonEach) + " >/dev/null 2>&1";
  node->exec("sh -c 'for i in 1 2 3 4; do " + cmd + " & done; wait' >/dev/null 2>&1 &");
  EXPECT_TRUE(eventually([&] { return hexField(node->hook("dm seqlast"), "last") > start; }));
  node->hook("gate 5 open");

  long hostTaken = 0;
  for (const std::string &id : ids)
  {
    std::string r = node->waitHook(id);
    EXPECT_EQ(field(r, "err"), "0") << r;
    EXPECT_EQ(field(r, "rising"), "1") << r;
    hostTaken += atol(field(r, "taken").c_str());
  }
  EXPECT_EQ(hostTaken, (long)kThreads * kEach);
  const std::string done = "dmseq taken " + std::to_string(kDaemonEach) + " err 0 rising 1";
  EXPECT_TRUE(eventually([&] { return count(out(), done) == kThreads; })) << out();

  const unsigned long long last = hexField(node->hook("dm seqlast"), "last");
  EXPECT_EQ(last - start, (unsigned long long)kThreads * (kEach + kDaemonEach));
}

// The commands the daemon issues on the module's session list, from a
// superuser's process (the daemon's own are allowed too) and from another.
TEST_F(DmapiNodeTest, TheSessionListCommandsServeOnlyTheDaemonOrASuperuser)
{
  struct Refused
  {
    const char *cmd;
  } refused[] = {{"block 103 0x500000001"}, {"block 104 @0 @0 @0"}, {"block 105 0 0 1"}};
  for (const Refused &c : refused)
    EXPECT_TRUE(node->kxclient(std::string("--as-nobody ") + c.cmd).contains("result=-1 errno=1")) << c.cmd;

  // An empty list: no buffer, count 0, length 0.
  RunResult r = node->kxclient("blockout 104 @7 @7 @7");
  EXPECT_TRUE(r.contains("result=0 errno=0\nw0=0\nw1=0\nw2=0\n")) << r.out;

  ASSERT_EQ(node->hook("dm addsession 0x500000001 hsm-one-session"), "ok \n");
  ASSERT_EQ(node->hook("dm addsession 0x600000001 second"), "ok \n");
  EXPECT_TRUE(node->hook("dm sessions").find("0x500000001:0:hsm-one-:1:0 0x600000001:0:second..:1:0") !=
              std::string::npos)
      << node->hook("dm sessions");
  // Two 48-byte records in a segment buffer the daemon then owns.
  r = node->kxclient("blockout 104 @0 @0 @0");
  EXPECT_TRUE(r.contains("result=0 errno=0\n")) << r.out;
  EXPECT_NE(field(r.out, "w0"), "0") << r.out;
  EXPECT_TRUE(r.contains("w1=2\nw2=60\n")) << r.out;

  // The whole 64-bit id names the session: the other one of the node
  // (same low word) stays.
  EXPECT_TRUE(node->kxclient("block 103 0x700000001").contains("result=0 errno=0"));
  EXPECT_TRUE(node->kxclient("block 103 0x500000001").contains("result=0 errno=0"));
  std::string left = node->hook("dm sessions");
  EXPECT_EQ(left.find("0x500000001"), std::string::npos) << left;
  EXPECT_NE(left.find("0x600000001:0:second..:1:0"), std::string::npos) << left;

  // Command 105: records outside the segment or a count that is no count
  // are refused; flags 0 do nothing; flag 1 with no records empties it.
  struct Case
  {
    const char *args;
    const char *want;
  } cases[] = {
      {"block 105 0x1000 1 1", "result=-1 errno=22"},
      {"block 105 0 -1 1", "result=-1 errno=22"},
      {"block 105 0 5000 1", "result=-1 errno=22"},
      {"block 105 0x1000 1 0", "result=0 errno=0"},
      {"block 105 0 0 2", "result=0 errno=0"},
  };
  for (const Case &c : cases)
    EXPECT_TRUE(node->kxclient(c.args).contains(c.want)) << c.args << ": " << node->kxclient(c.args).out;
  EXPECT_NE(node->hook("dm sessions").find("0x600000001"), std::string::npos);
  EXPECT_TRUE(node->kxclient("block 105 0 0 1").contains("result=0 errno=0"));
  EXPECT_EQ(node->hook("dm sessions"), "ok \n");
}

// Every function number with an all-zero block.  The ten calls the system
// does not offer and the numbers that name no call answer ENOSYS to
// anyone; another user gets EPERM from every other call but the handle
// compare and validity check, which fold it into their answers; the
// superuser reaches each call's own checks (null addresses, flag 0).
TEST_F(DmapiNodeTest, TheFunctionTableAsTheSuperuserAndAsAnotherUser)
{
  const std::set<int> refused = {0, 1, 2, 23, 39, 41, 42, 43, 46, 61, 64, 68};
  const std::map<int, long> builtAsRoot = {
      {4, -EINVAL}, {8, -EINVAL}, {25, -EINVAL}, {40, -EINVAL}, {56, -EINVAL},
      {3, -EFAULT}, {5, -EINVAL}, {24, -EFAULT}, {50, -EINVAL}, {12, -EINVAL}, {13, -EFAULT}, {26, 1}, {27, -EFAULT}, {29, 0}, {30, -EFAULT}, {38, -EFAULT},
      {16, -EFAULT}, {19, -EFAULT}, {21, -EFAULT}, {57, -EFAULT}, {59, -EFAULT}, {17, -EINVAL}, {55, -EINVAL},
      // The calls on one file and return-on-destroy: the null handle.
      {15, -EFAULT}, {20, -EFAULT}, {22, -EFAULT}, {53, -EFAULT}, {58, -EFAULT}, {60, -EFAULT}, {62, -EFAULT},
      {63, -EFAULT}, {65, -EFAULT},
      // The handles of a path or a descriptor: the null result addresses.
      {7, -EFAULT}, {44, -EFAULT}, {45, -EFAULT},
      // Get file attributes: mask 0, refused before the handle is read.
      {18, -EINVAL},
      // The access-right calls: the zero token is DM_NO_TOKEN.
      {6, -EINVAL}, {49, -EINVAL}, {52, -EINVAL}, {54, -EINVAL}, {66, -EINVAL},
      // A path from null handles; the version text without a place for it.
      {34, -EFAULT}, {36, 0},
      // Invisible I/O and holes: their offset and length read, then the
      // null prefix record.
      {47, -EFAULT}, {48, -EFAULT}, {51, -EFAULT}, {67, -EFAULT},
      // The scans and allocation information: the null prefix record; the
      // cookie of dm_init_attrloc written to address 0.
      {9, -EFAULT}, {10, -EFAULT}, {11, -EFAULT}, {14, -EFAULT}, {35, -EFAULT},
      // The parts of a handle: the null handle (a hash of nothing is -1).
      {28, -1}, {31, -EFAULT}, {32, -EFAULT}, {33, -EFAULT}, {37, -EFAULT},
  };
  // The calls entered through the prefix record.
  const std::set<int> prefixed = {9, 10, 11, 14, 15, 16, 47, 48, 51, 58, 67};
  std::map<int, long> root = callResults(true);
  std::map<int, long> other = callResults(false);
  ASSERT_EQ(root.size(), 69u) << dmtest("calls").out;
  ASSERT_EQ(other.size(), 69u) << dmtest("calls", false).out;
  for (int n = 0; n <= 68; n++)
  {
    if (refused.count(n) != 0)
    {
      EXPECT_EQ(root[n], -ENOSYS) << n;
      EXPECT_EQ(other[n], -ENOSYS) << n;
      continue;
    }
    // The prefix record (null here) is read before any check.
    EXPECT_EQ(other[n], n == 26 ? 1 : n == 29 ? 0 : prefixed.count(n) != 0 ? -EFAULT : -EPERM) << n;
    auto built = builtAsRoot.find(n);
    if (built == builtAsRoot.end())
      ADD_FAILURE() << n << ": every call offered has its answer here";
    else
      EXPECT_EQ(root[n], built->second) << n;
  }
  // A block that cannot be read holds the session id, token or prefix
  // address every call begins with: EFAULT before any other check; the
  // calls not offered read nothing.
  for (int n : {3, 5, 15, 26, 45, 50, 54, 61})
    for (const char *where : {"null", "noread"})
      for (bool asRoot : {true, false})
      {
        const std::string want = "call " + std::to_string(n) + " " + where + ": " + (n == 61 ? "-38 " : "-14 ");
        EXPECT_TRUE(dmtest("call " + std::to_string(n) + " " + where, asRoot).contains(want))
            << want << asRoot << "\n" << dmtest("call " + std::to_string(n) + " " + where, asRoot).out;
      }
  // The host keeps serving after numbers beyond the table.
  EXPECT_TRUE(dmtest("call 68").contains("call 68: -38 Function not implemented"));
  EXPECT_TRUE(dmtest("call 4096").contains("call 4096: -38"));
  EXPECT_TRUE(node->hostAnswers());
}

TEST_F(DmapiNodeTest, TheConfigurationQueriesAnswerTheTablesValues)
{
  RunResult r = dmtest("config");
  for (const char *line : {"dm_get_config 8: 16\n", "dm_get_config 10: 4096\n",
                           "dm_get_config 0: error 22 ", "dm_get_config 20: error 22 ",
                           "dm_get_config_events: 0x6FFFDF 23\n", "dm_get_config null: error 14 "})
    EXPECT_TRUE(r.contains(line)) << line << "\n" << r.out;
  EXPECT_TRUE(dmtest("config", false).contains("dm_get_config 8: error 1 Operation not permitted"));
}

// Handles made from their parts: the 16-byte form (inode big-endian, the
// generation as the inode stores it, byte-reversed) and 4 zero bytes in
// the library's storage; the constant handles as their special values.
TEST_F(DmapiNodeTest, HandlesAreMadeComparedAndChecked)
{
  struct Case
  {
    const char *args;
    const char *want;
  } made[] = {
      {"0x1122334455667788 7 0x01020304",
       "dm_make_handle: len 16 addr storage bytes 88 77 66 55 44 33 22 11 00 00 00 07 04 03 02 01 00 00 00 00\n"
       "dm_handle_to_fshandle: len 16 addr storage bytes 88 77 66 55 44 33 22 11 00 00 00 00 FF FF FF FF 00 00 00 00"},
      {"0x11 0x100000005 1", "dm_make_handle: len 16 addr storage bytes 11 00 00 00 00 00 00 00 00 00 00 05 01 00"},
      {"0 0 0xFFFFFFFF", "dm_make_handle: len 0 addr -3\ndm_handle_to_fshandle: error 22 "},
      {"0 0xFFFFFFFF 0xFFFFFFFF", "dm_make_handle: len 0 addr -1\n"},
  };
  for (const Case &c : made)
  {
    RunResult r = dmtest(std::string("handle make ") + c.args);
    EXPECT_TRUE(r.contains(c.want)) << c.args << "\n" << r.out;
  }

  RunResult r = dmtest("handle cmp 0x11 5 7 1");
  for (const char *line : {"self: 0\n", "first second: -1\n", "second first: 1\n", "invalid first: 1\n",
                           "first global: -1\n", "global global: 0\n"})
    EXPECT_TRUE(r.contains(line)) << line << "\n" << r.out;

  r = dmtest("handle import");
  for (const char *line : {"is_valid global: 1\n", "is_valid invalid: 0\n", "is_valid 17 bytes: 0\n",
                           "free global: -22 ", "free global 16: -22 ", "free null 16: -14 ",
                           "free 12 bytes: -22 ", "free 16 bytes: 0\n", "free 20 bytes: 0\n",
                           "cmp 16 20: 0\n", "cmp made 16: 0\n"})
    EXPECT_TRUE(r.contains(std::string("dm_handle_") + line)) << line << "\n" << r.out;
}

// The parts of a handle: its hash (the inode number's low word, whatever
// the long form's high word; 0xFFFFFFFF for a handle that cannot be read),
// the file system id, the generation in host order and the inode number
// widened with its sign; the file-system handle of an id, and of id 0 the
// global handle's special value.
TEST_F(DmapiNodeTest, TheUtilitiesGiveTheHandlesParts)
{
  RunResult r = dmtest("handle parts 0x1122334455667788 0x80000007 0x01020304");
  for (const char *line : {
           "dm_handle_hash made: 0x80000007\n", "dm_handle_to_fsid made: 0 0x1122334455667788\n",
           "dm_handle_to_igen made: 0 0x01020304\n", "dm_handle_to_ino made: 0 -2147483641\n",
           "dm_handle_hash long: 0x80000007\n", "dm_handle_to_ino long: 0 -2147483641\n",
           "dm_handle_to_igen long: 0 0x01020304\n", "dm_handle_hash global: 0x0\n",
           "dm_handle_to_fsid global: error 22\n", "dm_handle_to_igen global: error 22\n",
           "dm_handle_to_ino global: error 22\n", "dm_handle_hash short: 0xFFFFFFFF\n",
           "dm_handle_to_fsid short: error 22\n", "dm_handle_to_fsid null: error 14\n",
           "dm_make_fshandle: len 16 addr storage bytes 88 77 66 55 44 33 22 11 00 00 00 00 FF FF FF FF 00 00 00 00\n",
           "dm_handle_hash fs: 0x0\n", "dm_handle_to_fsid fs: 0 0x1122334455667788\n",
           "dm_handle_to_igen fs: 0 0xFFFFFFFF\n", "dm_handle_to_ino fs: 0 0\n", "dm_make_fshandle 0: len 0 addr -3\n",
           "dm_make_fshandle null: error 14 "})
    EXPECT_TRUE(r.contains(line)) << line << "\n" << r.out;
  EXPECT_TRUE(dmtest("handle parts 0x11 5 1").contains("dm_handle_hash long: 0x5\n"));
}

// The session calls ahead of the daemon's sessions: its handlers answer
// "not supported" and the calls that reach them give their default
// (ESTALE); the module's own checks refuse what they must first, and a
// failed create leaves no session in the module's copy.
TEST_F(DmapiNodeTest, TheSessionCallsCheckTheirArgumentsAndMeetTheDaemon)
{
  const std::string longInfo(257, 'x');
  struct Case
  {
    std::string args;
    const char *want;
  } cases[] = {
      {"session create hsm-one-session", "dm_create_session: 0x"},
      {"session create " + longInfo, "dm_create_session: error 7 "},
      {"session create " + longInfo.substr(1), "dm_create_session: 0x"},
      {"session destroy 0x500000001", "dm_destroy_session: error 22 "},
      {"session query 0x500000001 64", "dm_query_session: error 22 "},
      {"session list -1", "dm_getall_sessions: error 22 "},
      {"session list 268435456", "dm_getall_sessions: error 22 "},
      {"session list 0", "dm_getall_sessions: error 7 "},
      {"session list 4", "dm_getall_sessions: 2"},
  };
  std::vector<std::string> sids;
  for (const Case &c : cases)
  {
    RunResult r = dmtest(c.args);
    EXPECT_TRUE(r.contains(c.want)) << c.args.substr(0, 40) << "\n" << r.out;
    if (r.contains("dm_create_session: 0x"))
      sids.push_back(r.out.substr(r.out.find("0x"), r.out.find_first_of("\n", r.out.find("0x")) - r.out.find("0x")));
  }
  ASSERT_EQ(sids.size(), 2u);
  EXPECT_NE(sids[0], sids[1]);
  // The module's list of the node's sessions has both, not counting down.
  const std::string listed = node->hook("dm sessions");
  EXPECT_NE(listed.find(sids[0] + ":0:hsm-one-:"), std::string::npos) << listed;
  EXPECT_NE(listed.find(sids[1] + ":0:xxxxxxxx:"), std::string::npos) << listed;
  EXPECT_TRUE(dmtest("session query " + sids[0] + " 64").contains("dm_query_session: hsm-one-session\n"));
  EXPECT_TRUE(dmtest("session create x", false).contains("dm_create_session: error 1 "));
  // Destroyed, both are gone from the cluster's list.
  for (const std::string &sid : sids)
    EXPECT_TRUE(dmtest("session destroy " + sid).contains("dm_destroy_session: 0\n")) << sid;
  EXPECT_TRUE(dmtest("session list 4").contains("dm_getall_sessions: 0")) << dmtest("session list 4").out;
  EXPECT_TRUE(dmtest("session destroy " + sids[0]).contains("dm_destroy_session: error 22 "));
}

// The file system layer's dump lists the node's sessions after its global
// lines: none at first, then the one made, which is registered for no
// mount event and does not count down ("inactive").
TEST_F(DmapiNodeTest, TheFileSystemDumpListsTheNodesSessions)
{
  auto dumpFs = [&] { return node->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump fs").out; };
  const std::string none = "  DMAPI: 0 DM sessions are registered for mount:\n"
                           "  DMAPI: 0 DM sessions are not registered for mount:\n";
  std::string d = dumpFs();
  ASSERT_NE(d.find(none), std::string::npos) << d;
  EXPECT_LT(d.find("  stolenFlushVersion "), d.find(none)) << d;
  RunResult r = dmtest("session create hsm-one-session");
  ASSERT_TRUE(r.contains("dm_create_session: 0x")) << r.out;
  std::string sid = r.out.substr(r.out.find("0x") + 2, r.out.find('\n', r.out.find("0x")) - r.out.find("0x") - 2);
  for (char &c : sid)
    c = static_cast<char>(toupper(c));
  const std::string entry = "  DMAPI: 0 DM sessions are registered for mount:\n"
                            "  DMAPI: 1 DM sessions are not registered for mount:\n"
                            "     sessid:" + sid + ":\n          Node:";
  EXPECT_TRUE(eventually([&] { return dumpFs().find(entry) != std::string::npos; })) << dumpFs();
  d = dumpFs();
  EXPECT_NE(d.find(", partial_info:hsm-one-, CleanupTicks:inactive\n", d.find(entry)), std::string::npos) << d;
  EXPECT_TRUE(dmtest("session destroy 0x" + sid).contains("dm_destroy_session: 0\n"));
  EXPECT_TRUE(eventually([&] { return dumpFs().find(none) != std::string::npos; })) << dumpFs();
}

// The disposition and event-list calls ahead of the daemon's handlers.
// The event-list handlers answer "not supported" and leave the reply
// unwritten: the calls read it as a stale mount (EBADF).  A disposition on
// a file system handle needs a session this node knows (22), and
// dm_getall_disp answers 40 bytes a file system the session manager knows:
// none here.  The module refuses first every token and handle the call
// does not take, a file system not mounted here (EBADF) and a buffer
// beyond the segment's cap (ENOMEM).  The global handle needs a session
// this node lists, and none is listed yet.
TEST_F(DmapiNodeTest, TheDispositionAndEventListCallsCheckTokensAndHandles)
{
  RunResult r = dmtest("disp 0x500000001 0x11");
  struct Case
  {
    const char *line;
  } cases[] = {
      {"dm_set_disp global none: error 22 "},      {"dm_set_disp global real: error 22 "},
      {"dm_set_disp fs none: error 22 "},          {"dm_set_disp fs real: error 22 "},
      {"dm_set_disp fs invalid: error 22 "},       {"dm_set_disp file none: error 22 "},
      {"dm_set_disp invalid none: error 22 "},     {"dm_set_disp null16 none: error 14 "},
      {"dm_set_disp null16 real: error 22 "},      {"dm_set_disp 12bytes none: error 22 "},
      {"dm_set_disp global noset: error 14 "},     {"dm_set_disp fs noset: error 14 "},
      {"dm_set_eventlist global none: error 22 "}, {"dm_set_eventlist invalid none: error 22 "},
      {"dm_set_eventlist fs none: error 9 "},    {"dm_set_eventlist fs real: error 22 "},
      {"dm_set_eventlist fs invalid: error 22 "},  {"dm_set_eventlist file none: error 9 "},
      {"dm_set_eventlist file real: error 9 "},    {"dm_set_eventlist file invalid: error 22 "},
      {"dm_set_eventlist null16 real: error 14 "}, {"dm_set_eventlist 12bytes none: error 22 "},
      {"dm_set_eventlist fs noset: error 14 "},    {"dm_get_eventlist global none: error 22 "},
      {"dm_get_eventlist invalid real: error 22 "}, {"dm_get_eventlist fs none: error 9 "},
      {"dm_get_eventlist fs real: error 22 "},     {"dm_get_eventlist file none: error 9 "},
      {"dm_get_eventlist file invalid: error 22 "}, {"dm_get_eventlist null16 none: error 14 "},
      {"dm_getall_disp -1: error 22 "},            {"dm_getall_disp 0: 0 length 0\n"},
      {"dm_getall_disp 64: 0 length 0\n"},         {"dm_getall_disp 1048576: 0 length 0\n"},
      {"dm_getall_disp 1048577: error 12 "},
  };
  for (const Case &c : cases)
    EXPECT_TRUE(r.contains(c.line)) << c.line << "\n" << r.out;
  EXPECT_TRUE(node->hostAnswers());

  r = dmtest("disp 0x500000001 0x11", false);
  for (const char *line : {"dm_set_disp fs none: error 1 ", "dm_set_eventlist file none: error 1 ",
                           "dm_get_eventlist fs none: error 1 ", "dm_getall_disp 64: error 1 "})
    EXPECT_TRUE(r.contains(line)) << line << "\n" << r.out;
}

// dm_get_mountinfo takes only a file-system handle with no token; a
// negative buffer length is refused before the session is looked at, and
// a session this node does not list (no registry yet) is EINVAL.
TEST_F(DmapiNodeTest, TheMountInformationCallTakesAFileSystemHandleWithoutAToken)
{
  RunResult r = dmtest("mountinfo 0x500000001 0x11");
  for (const char *line :
       {"dm_get_mountinfo global none 0: error 22 ", "dm_get_mountinfo global real 4096: error 22 ",
        "dm_get_mountinfo fs none -1: error 22 ", "dm_get_mountinfo fs none 0: error 22 ",
        "dm_get_mountinfo fs none 4096: error 22 ", "dm_get_mountinfo fs real 4096: error 22 ",
        "dm_get_mountinfo fs invalid 0: error 22 ", "dm_get_mountinfo file none 4096: error 22 ",
        "dm_get_mountinfo invalid none 0: error 22 ", "dm_get_mountinfo null16 none 0: error 14 ",
        "dm_get_mountinfo null16 real -1: error 14 ", "dm_get_mountinfo 12bytes none 0: error 22 "})
    EXPECT_TRUE(r.contains(line)) << line << "\n" << r.out;
  EXPECT_FALSE(r.contains("error 95 ")) << r.out;
  EXPECT_TRUE(node->hostAnswers());

  r = dmtest("mountinfo 0x500000001 0x11", false);
  for (const char *line : {"dm_get_mountinfo fs none 4096: error 1 ", "dm_get_mountinfo null16 none 0: error 1 ",
                           "dm_get_mountinfo global real 0: error 1 "})
    EXPECT_TRUE(r.contains(line)) << line << "\n" << r.out;
}

// Without a daemon the calls fail at once with "not ready" (46); none
// waits for the next daemon.
TEST_F(DmapiNodeTest, WithTheDaemonKilledTheCallsAreNotReady)
{
  ASSERT_TRUE(node->signalProcess(daemon, SIGKILL));
  ASSERT_TRUE(eventually([&] { return dmtest("config").contains("dm_get_config 8: error 46 "); }))
      << dmtest("config").out;
  std::map<int, long> root = callResults(true);
  for (int n : {3, 12, 13, 21, 27, 38, 45, 50, 57, 59})
    EXPECT_EQ(root[n], -46) << n;
  EXPECT_TRUE(dmtest("disp 0x500000001 0x11").contains("dm_get_eventlist fs none: error 46 "));
  EXPECT_TRUE(dmtest("mountinfo 0x500000001 0x11").contains("dm_get_mountinfo fs none 4096: error 46 "));
  EXPECT_EQ(root[26], 46);
  EXPECT_EQ(root[29], 0);
  EXPECT_TRUE(node->hostAnswers());
}

// The calls that wait in the daemon when the daemon goes (kill -9): a
// synchronous message delivered to its session and not answered, and a
// wait for events on an empty queue, end at once with ESTALE, the
// daemon's going translated by each call like any code outside its list;
// the host runs on.
TEST_F(DmapiNodeTest, CallsWaitingInTheDaemonWhenItIsKilledEndWithEstale)
{
  std::string sids[2];
  for (int i = 0; i < 2; i++)
  {
    RunResult made = dmtest("session create hsm-gone-" + std::to_string(i));
    sids[i] = field(made.out, "dm_create_session:");
    ASSERT_EQ(sids[i].rfind("0x", 0), 0u) << made.out;
  }
  struct Waiter
  {
    std::string args, log, want;
    int pid;
  } waiters[] = {{"sendmsg " + sids[0] + " sync ping-gone", "send-gone.log", "dm_send_msg sync : error 116 ", 0},
                 {"get " + sids[1] + " 4096 1 wait", "wait-gone.log", "dm_get_events: error 116 ", 0}};
  struct Stop
  {
    TestNode *nodeP;
    Waiter *w;
    ~Stop()
    {
      for (int i = 0; i < 2; i++)
        if (w[i].pid > 0)
          nodeP->signalProcess(w[i].pid, SIGKILL);
    }
  } stop = {node.get(), waiters};
  for (Waiter &w : waiters)
  {
    RunResult r = node->exec("sh -c 'setsid " + TestNode::bin("dmtest") + " " + w.args + " > /var/brix/tmp/" + w.log +
                             " 2>&1 < /dev/null & echo $!'");
    w.pid = atoi(r.out.c_str());
    ASSERT_GT(w.pid, 0) << r.out;
  }
  // The message, delivered to its session, waits in the daemon for its
  // answer; the other session's reader waits there for an event.
  std::string got;
  ASSERT_TRUE(eventually([&] {
    got = dmtest("get " + sids[0] + " 4096 1").out;
    return got.find("dm_get_events: 0 ") != std::string::npos;
  })) << got;
  EXPECT_NE(got.find("msgs 1"), std::string::npos) << got;
  const std::string dumpWaiters = TestNode::bin("debugcmdtool") + " dump waiters 2>&1";
  ASSERT_TRUE(eventually([&] { return node->exec(dumpWaiters).contains("waiting for events"); }))
      << node->exec(dumpWaiters).out;
  for (const Waiter &w : waiters)
  {
    EXPECT_EQ(node->readVar("tmp/" + w.log), "") << w.args;
    EXPECT_EQ(kill(w.pid, 0), 0) << w.args;
  }

  ASSERT_TRUE(node->signalProcess(daemon, SIGKILL));
  for (const Waiter &w : waiters)
  {
    EXPECT_TRUE(eventually([&] { return kill(w.pid, 0) != 0; })) << w.args << "\n" << node->readVar("tmp/" + w.log);
    EXPECT_EQ(node->readVar("tmp/" + w.log).rfind(w.want, 0), 0u) << w.args << "\n" << node->readVar("tmp/" + w.log);
  }
  EXPECT_TRUE(node->hostAnswers());
}

// The event-list calls on a file handle find the mount by the handle's
// file-system id: fs1, made without DMAPI, is refused with EPERM once its
// mount is found (a file system not mounted here is EBADF), the invalid
// token still with EINVAL.
class DmapiMountedTest : public FuseMountedTest
{
 protected:
  DmapiMountedTest() : FuseMountedTest("dmmount") { moreConfig = "dmapiEnable\n"; }
};

TEST_F(DmapiMountedTest, TheEventListOfAFileNeedsItsFileSystemMountedWithDmapi)
{
  std::string uids = node->hook("dm fsuids");
  ASSERT_EQ(uids.rfind("ok 0x", 0), 0u) << uids;
  const std::string uid = uids.substr(3, uids.find_first_of(" \n", 3) - 3);
  RunResult r = node->exec(TestNode::bin("dmtest") + " disp 0x500000001 " + uid);
  for (const char *line : {"dm_set_eventlist file none: error 1 ", "dm_set_eventlist file real: error 1 ",
                           "dm_get_eventlist file none: error 1 ", "dm_get_eventlist file invalid: error 22 ",
                           "dm_set_disp file none: error 22 "})
    EXPECT_TRUE(r.contains(line)) << line << "\n" << r.out;
  r = node->exec(TestNode::bin("dmtest") + " disp 0x500000001 0x11");
  EXPECT_TRUE(r.contains("dm_get_eventlist file none: error 9 ")) << r.out;
  // A file of a file system without DMAPI has no handle.
  ASSERT_EQ(node->exec("sh -c 'echo x > /brix/fs1/f'").rc, 0);
  r = node->exec(TestNode::bin("dmtest") + " path /brix/fs1/f");
  for (const char *line : {"dm_path_to_handle: error 1 ", "dm_path_to_fshandle: error 1 ", "dm_fd_to_handle: error 1 "})
    EXPECT_TRUE(r.contains(line)) << line << "\n" << r.out;
}

}  // namespace
