// A file system that the create command made on two file disks in this
// process, left open as the create leaves it, for the check's caches:
// its active inode file, and the disk images to compare before and after.
#ifndef QX_PFSCK_TESTS_CHECKFSFIXTURE_H
#define QX_PFSCK_TESTS_CHECKFSFIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/tests/CmdToolPeer.h"
#include "qx/fs/CreateFS.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/tests/createdFsFixture.h"

class CheckFsTest : public ::testing::Test
{
 protected:
  // Options of the create beyond the disks.
  virtual std::vector<std::string> createOptions() const { return {}; }

  void SetUp() override
  {
    ASSERT_NO_FATAL_FAILURE(startCreateEnvironment());
    for (auto &p : paths)
      p = makeTempDisk(64LL << 20);
    ASSERT_NO_FATAL_FAILURE(newCommandStripeGroup(&sg));
    std::string disks = paths[0] + ":file;" + paths[1] + ":file";
    std::vector<std::string> args = {"qxcrfs", "fs1", "-d", disks};
    for (const std::string &o : createOptions())
      args.push_back(o);
    std::vector<char *> argv;
    for (std::string &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    // The listing at the create's end asks for the tool's words.
    tool.answerYesNo(1);
    ASSERT_EQ(runQXCreateFS(tool.fd(), sg, static_cast<int>(args.size()), argv.data(), 777), E_OK);
    Errno err = E_OK;
    inodeFileP = InodeToOpenFile(sg, INODENUM_INODE_FILE, 0, 0, &err);
    ASSERT_NE(inodeFileP, nullptr);
  }
  void TearDown() override
  {
    dropCommandStripeGroup(&sg);
    for (auto &p : paths)
      unlink(p.c_str());
    resetSGServices();
  }
  std::string image(int disk) const
  {
    std::string bytes;
    int fd = open(paths[disk].c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    char buf[1 << 16];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
      bytes.append(buf, static_cast<size_t>(n));
    close(fd);
    return bytes;
  }
  std::string images() const { return image(0) + image(1); }

  std::string paths[2];
  StripeGroup *sg = nullptr;
  LLOpenFile *inodeFileP = nullptr;
  CmdToolPeer tool;
};

#endif
