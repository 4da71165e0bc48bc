// The credential the module is given for its caller: the host's kernel
// threads are the superuser with no groups; a caller process's ids are its
// context's and its groups those the system lists for it.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>

#include <vector>

#include "qx/cxi/Context.h"
#include "qx/cxi/cxi.h"

namespace {

// Sets the calling thread's context for the test's length.
struct CallerScope
{
  cxi::Context ctx;
  cxi::Context *prev;
  CallerScope(bool kernel, pid_t pid, uid_t uid, gid_t gid) : prev(cxi::current())
  {
    ctx.kernel = kernel;
    ctx.pid = pid;
    ctx.uid = uid;
    ctx.gid = gid;
    cxi::setCurrent(&ctx);
  }
  ~CallerScope() { cxi::setCurrent(prev); }
};

// A child process that took the groups given (which needs the right to
// set groups), waiting until it is killed at the end of the scope.
struct ChildWithGroups
{
  pid_t pid = -1;
  bool ok = false;  // the child has the groups
  explicit ChildWithGroups(const std::vector<gid_t> &groups)
  {
    int ready[2];
    if (pipe(ready) != 0)
      return;
    pid = fork();
    if (pid == 0)
    {
      char took = setgroups(groups.size(), groups.data()) == 0 ? 'y' : 'n';
      (void)!write(ready[1], &took, 1);
      pause();
      _exit(0);
    }
    char took = 'n';
    if (pid > 0)
      (void)!read(ready[0], &took, 1);
    close(ready[0]);
    close(ready[1]);
    ok = took == 'y';
  }
  ~ChildWithGroups()
  {
    if (pid <= 0)
      return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

TEST(CallerCred, KernelThreadsAreTheSuperuserWithoutGroups)
{
  CallerScope s(true, getpid(), 1234, 5678);
  uint32_t cred[4] = {9, 9, 9, 9};
  int need = 0;
  ASSERT_EQ(cxiSetCred(cred, sizeof(cred), &need), 0);
  EXPECT_EQ(need, 12);
  EXPECT_EQ(cred[0], 0u);
  EXPECT_EQ(cred[1], 0u);
  EXPECT_EQ(cred[2], 0u);  // no groups, pad 0
  EXPECT_EQ(cred[3], 9u);  // nothing beyond the credential
}

TEST(CallerCred, ACallerHasItsIdsAndEveryGroup)
{
  std::vector<gid_t> groups(getgroups(0, nullptr));
  ASSERT_EQ(getgroups(static_cast<int>(groups.size()), groups.data()), static_cast<int>(groups.size()));
  CallerScope s(false, getpid(), 1234, 5678);

  std::vector<uint32_t> cred(3 + groups.size() + 1, 0xEEEEEEEE);
  int need = 0;
  ASSERT_EQ(cxiSetCred(cred.data(), static_cast<int>(cred.size() * 4), &need), 0);
  EXPECT_EQ(need, static_cast<int>(12 + 4 * groups.size()));
  EXPECT_EQ(cred[0], 1234u);
  EXPECT_EQ(cred[1], 5678u);
  uint16_t count = 0, pad = 1;
  memcpy(&count, reinterpret_cast<char *>(cred.data()) + 8, 2);
  memcpy(&pad, reinterpret_cast<char *>(cred.data()) + 10, 2);
  EXPECT_EQ(count, groups.size());
  EXPECT_EQ(pad, 0);
  for (size_t i = 0; i < groups.size(); i++)
    EXPECT_EQ(cred[3 + i], groups[i]) << i;
  EXPECT_EQ(cred.back(), 0xEEEEEEEEu);

  // One group short of room: nothing written, the length told.
  if (!groups.empty())
  {
    std::vector<uint32_t> small(3 + groups.size() - 1, 0xEEEEEEEE);
    need = 0;
    EXPECT_EQ(cxiSetCred(small.data(), static_cast<int>(small.size() * 4), &need), E2BIG);
    EXPECT_EQ(need, static_cast<int>(12 + 4 * groups.size()));
    EXPECT_EQ(small[0], 0xEEEEEEEEu);
  }
}

// A caller with three groups (a child that took them; needs the right to
// set groups) and room for two: nothing written, the length told.
TEST(CallerCred, ACredentialThatDoesNotFitIsNotCut)
{
  ChildWithGroups child({4, 5, 6});
  ASSERT_GT(child.pid, 0);
  if (!child.ok)
    GTEST_SKIP() << "cannot set supplementary groups here";

  CallerScope s(false, child.pid, 7, 8);
  uint32_t cred[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  int need = 0;
  EXPECT_EQ(cxiSetCred(cred, 20, &need), E2BIG);
  EXPECT_EQ(need, 24);
  EXPECT_EQ(cred[0], 0xEEu);
  uint32_t whole[6] = {};
  ASSERT_EQ(cxiSetCred(whole, sizeof(whole), &need), 0);
  EXPECT_EQ(whole[0], 7u);
  EXPECT_EQ(whole[2], 3u);  // the count (little-endian) and pad 0
  EXPECT_EQ(whole[3], 4u);
  EXPECT_EQ(whole[5], 6u);
}

// A caller whose groups fill more of its status file than one read
// takes (3,000 of them, in a child that took them): every one, in order.
TEST(CallerCred, EveryGroupOfALongListIsRead)
{
  std::vector<gid_t> many(3000);
  for (size_t i = 0; i < many.size(); i++)
    many[i] = static_cast<gid_t>(100000 + i);
  ChildWithGroups child(many);
  ASSERT_GT(child.pid, 0);
  if (!child.ok)
    GTEST_SKIP() << "cannot set supplementary groups here";
  CallerScope s(false, child.pid, 1, 2);
  std::vector<uint32_t> cred(3 + 3000);
  int need = 0;
  ASSERT_EQ(cxiSetCred(cred.data(), static_cast<int>(cred.size() * 4), &need), 0);
  EXPECT_EQ(need, static_cast<int>(cred.size() * 4));
  uint16_t count = 0;
  memcpy(&count, reinterpret_cast<char *>(cred.data()) + 8, 2);
  ASSERT_EQ(count, 3000);
  for (size_t i = 0; i < 3000; i++)
    ASSERT_EQ(cred[3 + i], 100000 + i) << i;
}

TEST(CallerCred, RefusedWhenTheCallerOrTheBufferIsNoGood)
{
  uint32_t cred[3];
  int need = 0;
  {
    CallerScope s(false, 0x3FFFFFFF, 1, 1);  // no such process
    EXPECT_EQ(cxiSetCred(cred, sizeof(cred), &need), EIO);
  }
  CallerScope s(true, getpid(), 0, 0);
  EXPECT_EQ(cxiSetCred(nullptr, 12, &need), EINVAL);
  EXPECT_EQ(cxiSetCred(cred, 11, &need), EINVAL);
  EXPECT_EQ(cxiSetCred(cred, 12, nullptr), EINVAL);
}

}  // namespace
