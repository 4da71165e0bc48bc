// The fixture of the file system check's whole-system tests on one node:
// fs1 with files of known sums, the disk files' sums and images for "the
// check wrote nothing", and the check command run on fs1.
#ifndef TESTS_SUPPORT_FSCKCMDTEST_H
#define TESTS_SUPPORT_FSCKCMDTEST_H

#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/DiskImage.h"
#include "tests/support/FuseFsTest.h"

class FsckCmdTest : public FuseFsTest
{
 protected:
  explicit FsckCmdTest(const std::string &tag = "fsck") : FuseFsTest(tag) {}

  std::vector<std::string> paths() const
  {
    std::vector<std::string> p;
    for (const std::string &d : diskFiles)
      p.push_back(dir + "/" + d);
    return p;
  }
  // The sums of every disk file.
  std::string diskSums()
  {
    std::string cmd = "sha256sum";
    for (const std::string &p : paths())
      cmd += " " + p;
    return runCommand(cmd).out;
  }
  // Where the disk files differ from copies taken before: the first
  // ranges of changed bytes, for the failure message.
  std::string changes(const std::vector<std::string> &before)
  {
    std::string out;
    const std::vector<std::string> p = paths();
    for (size_t f = 0; f < p.size() && f < before.size(); f++)
    {
      std::string now;
      (void)readImage(p[f], &now);
      int ranges = 0;
      for (size_t i = 0; i < now.size() && i < before[f].size() && ranges < 8; i++)
      {
        if (now[i] == before[f][i])
          continue;
        size_t j = i;
        while (j < now.size() && (now[j] != before[f][j] || j < i + 16))
          j++;
        out += "disk " + std::to_string(f) + " bytes " + std::to_string(i) + ".." + std::to_string(j) + "\n";
        if (getenv("FSCK_TEST_HEX") != nullptr)
          for (size_t k = i - i % 16; k < j; k++)
            out += std::to_string(k) + ": " + std::to_string(static_cast<unsigned char>(before[f][k])) + " -> " +
                   std::to_string(static_cast<unsigned char>(now[k])) + "\n";
        i = j;
        ranges++;
      }
    }
    return out;
  }
  // -n names every text, exits 8 and writes nothing; -y repairs (exit 4);
  // a second -n is clean.
  void namedAndRepaired(const std::vector<std::string> &named, const std::vector<std::string> &repaired)
  {
    const std::vector<std::string> before = images();
    RunResult r = check("-n");
    EXPECT_EQ(r.rc, 8) << r.out << console() << node->readVar("brixd.err");
    for (const std::string &t : named)
      EXPECT_TRUE(has(r.out, t)) << t << " in\n" << r.out;
    EXPECT_TRUE(has(r.out, "File system contains unrepaired damage.\n")) << r.out;
    EXPECT_EQ(changes(before), "");
    r = check("-y");
    EXPECT_EQ(r.rc, 4) << r.out << console() << node->readVar("brixd.err");
    for (const std::string &t : repaired)
      EXPECT_TRUE(has(r.out, t)) << t << " in\n" << r.out;
    EXPECT_TRUE(has(r.out, "File system has been repaired.\n")) << r.out;
    r = check("-n");
    EXPECT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err")
                       << run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump files 2>&1").out
                       << run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump stripe 2>&1").out
                       << run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump threadstacks 2>&1").out
                       << node->admin("mounts").out;
    EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
  }
  std::vector<std::string> images() const
  {
    std::vector<std::string> out;
    for (const std::string &p : paths())
    {
      out.emplace_back();
      (void)readImage(p, &out.back());
    }
    return out;
  }
  // A check refused as in use while no node mounts fs1 ran nothing: the
  // file system object of the command before can outlive its close while
  // an allocation map's owned-list flush still holds a use (a known fault,
  // docs/STATUS.md); the check is asked again until that use is gone.
  RunResult check(const std::string &options)
  {
    RunResult r;
    (void)eventually([&] {
      r = run("timeout 300 " + TestNode::bin("qxfsck") + " fs1 " + options + " 2>&1");
      return !has(r.out, "is mounted on 0 node(s) and in use on");
    }, std::chrono::milliseconds(180000));
    return r;
  }
  // The files of the tests: a small one, one of 64 MiB whose block tree
  // has indirect blocks, a sparse one; their sums.
  std::string makeFiles()
  {
    RunResult r = mount("fs1");
    EXPECT_EQ(r.rc, 0) << r.out << console();
    EXPECT_EQ(run("echo hello > /brix/fs1/small && head -c 67108864 /dev/urandom > /brix/fs1/big && "
                  "dd if=/dev/urandom of=/brix/fs1/sparse bs=4096 count=3 seek=5000 2>/dev/null")
                  .rc,
              0);
    const std::string sums = fileSums();
    EXPECT_EQ(unmount(), "");
    return sums;
  }
  std::string fileSums() { return run("cd /brix/fs1 && sha256sum small big sparse 2>&1").out; }
  uint32_t inodeOf(const std::string &path)
  {
    return static_cast<uint32_t>(strtoul(run("stat -c %i " + path).out.c_str(), nullptr, 10));
  }
};

#endif
