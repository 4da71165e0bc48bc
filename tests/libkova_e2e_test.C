// The user library's call table (qx/libkova/tests/KovaCallTable.h) run by
// kovacalltable against fs1 mounted on one node: the same checks the unit
// test runs against the library's fake.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

class LibKovaTest : public FuseFsTest
{
 protected:
  LibKovaTest() : FuseFsTest("libkova") {}
};

TEST_F(LibKovaTest, EveryCallAgainstAMountedFileSystem)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  // A file of 5 bytes owned by user 123, a directory, a file with a long
  // ACL and one that is gone by the snapshot; then the snapshot, and a
  // file made after it.
  RunResult r = run("cd /brix/fs1 && printf hello > f && chown 123 f && mkdir d && touch acl gone && "
                    "setfacl -m u:1:r,u:2:rw,u:3:rwx,g:4:r acl && sync && echo ok");
  ASSERT_EQ(r.out, "ok\n") << r.out;
  const std::string gone = run("stat -c %i /brix/fs1/gone").out;
  ASSERT_GT(atoi(gone.c_str()), 3) << gone;
  r = run("timeout 120 " + TestNode::bin("qxcrsnapshot") + " fs1 s1 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out;
  ASSERT_EQ(run("cd /brix/fs1 && echo x > new && rm gone && sync && echo ok").out, "ok\n");
  r = run("timeout 120 " + TestNode::bin("kovacalltable") + " root=/brix/fs1 device=fs1 size=5 uid=123 pools=1 gone=" +
          std::to_string(atoi(gone.c_str())) + " 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_FALSE(has(r.out, "FAIL")) << r.out;
  EXPECT_TRUE(has(r.out, "ok kova_stat of the root: a directory, inode 3\n")) << r.out;
}

}  // namespace
