// The module's daemon-facing commands on empty kernel state, end to end:
// the lock-object types and the revoke mutex, the per-open records, the
// kernel node table and the NFS open cache, through the test client, the
// host's hooks and the daemon's own callers.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/MbDaemonTest.h"
#include "tests/support/TestNode.h"

namespace {

class KxDaemonCommands : public MbDaemonTest
{
 protected:
  KxDaemonCommands() : MbDaemonTest("kxd", false) {}
  std::string kx(const std::string &args) { return node->kxclient(args).out; }
  // The module's tables without the revoke mutex.
  std::string moduleTypes()
  {
    std::string t = hook("objtypes");
    return t.rfind("ok ", 0) == 0 ? t.substr(3, t.find(" revoke ") - 3) : t;
  }
};

TEST_F(KxDaemonCommands, ObjectTypesAreRegisteredOnceAndOnlyWithTheSameValues)
{
  EXPECT_EQ(hook("objtypes"), "ok types lists revoke 0x0\n");
  const struct
  {
    const char *args;
    const char *expect;
  } cases[] = {
    {"block 20 2 2 100 0", "result=0 errno=0"},
    {"block 20 2 2 100 0", "result=0 errno=0"},   // the same again
    {"block 20 3 2 100 0", "result=22 errno=0"},  // another class
    {"block 20 2 2 104 0", "result=22 errno=0"},  // another position
    {"block 20 2 2 100 1", "result=22 errno=0"},  // byte-range kind
    {"block 20 2 7 300 1", "result=0 errno=0"},
    {"block 20 0 2 100 0", "result=22 errno=0"},  // classes 1 to 8
    {"block 20 9 2 100 0", "result=22 errno=0"},
    {"block 20 2 0 100 0", "result=22 errno=0"},  // types 1 to 13
    {"block 20 2 14 100 0", "result=22 errno=0"},
    {"block 20 0x100000002 3 140 0", "result=22 errno=0"},  // no truncation to a valid class
    {"--as-nobody block 20 2 3 140 0", "result=1 errno=0"},
    {"call 19 0xC0001230", "result=0 errno=0"},
    {"--as-nobody call 19 0xC0004560", "result=1 errno=0"},
  };
  for (const auto &c : cases)
    EXPECT_NE(kx(c.args).find(c.expect), std::string::npos) << c.args;
  EXPECT_EQ(hook("objtypes"), "ok types 2:2:0:100 7:2:1:300 lists 2:100/300 revoke 0xc0001230\n");
}

// The daemon's registrations reach the module: its tables and the module's
// agree, and a module whose copy disagrees refuses the type.
TEST_F(KxDaemonCommands, TheDaemonsRegistrationsReachTheModule)
{
  // A type the module already has at another position.
  ASSERT_NE(kx("block 20 3 9 72 0").find("result=0 errno=0"), std::string::npos);
  startMbTestd();
  node->writeVar("objtypes", "");
  ASSERT_TRUE(node->varShows("mbtestd.out", "\ntypes ")) << mbtestdOutput().out;
  std::string out = mbtestdOutput().out;
  size_t rc = out.find("objtypes rc ");
  ASSERT_NE(rc, std::string::npos) << out;
  // Every registration reached the module; only type 9 was refused, in
  // both passes.
  EXPECT_EQ(out.substr(rc, out.find('\n', rc) - rc), "objtypes rc 0,0,0,0,0,0,0,22,0,0,0,0,0,0,0,22");
  size_t t = out.find("\ntypes ") + 1;
  std::string daemonTypes = out.substr(t, out.find('\n', t) - t);
  EXPECT_EQ(daemonTypes,
            "types 2:2:0:100 3:2:0:140 4:2:0:180 5:2:0:220 6:2:0:260 7:2:1:300 8:2:1:316 9:3:0:68 "
            "lists 2:100,140,180,220,260/300,316 3:68/");
  EXPECT_EQ(moduleTypes(),
            "types 2:2:0:100 3:2:0:140 4:2:0:180 5:2:0:220 6:2:0:260 7:2:1:300 8:2:1:316 9:3:0:72 "
            "lists 2:100,140,180,220,260/300,316 3:72/");
  stopMbTestd();
}

}  // namespace
