// The unit tests' work folder: a fresh temporary folder as the mount
// point of a run, the run's messages captured, and helpers for lists.
#ifndef QX_UTIL_BACKUP_TESTS_BACKUPTESTDIR_H
#define QX_UTIL_BACKUP_TESTS_BACKUPTESTDIR_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qx/util/backup/BackupRecords.h"
#include "qx/util/backup/BackupRun.h"

// Gives each test its own temporary folder as the run's mount point and a zeroed control record,
// and points both message streams at one temporary stream. Tests write input lists with spit and
// transRecord, run a step on run, then check the results through pathsOf, slurp and said. Teardown
// puts the standard streams back and removes the folder.
class BackupTestDir : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/kova-backup-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    run.mount = dir;
    run.host = "node1";
    run.pid = 4242;
    run.ctl.reset(new backup::kova_backup_control_t);
    memset(run.ctl.get(), 0, sizeof *run.ctl);
    // Must follow the allocation and clearing of run.ctl, since it writes through that pointer.
    setClients(1, 1);
    msgs = tmpfile();
    backup::errStream() = msgs;
    backup::outStream() = msgs;
  }
  void TearDown() override
  {
    backup::errStream() = stderr;
    backup::outStream() = stdout;
    fclose(msgs);
    (void)!system(("rm -rf '" + dir + "'").c_str());
  }
  // The record has room for kMaxClients (32) clients, so a larger count would write past the
  // array.
  void setClients(int clients, int perClient)
  {
    run.ctl->numberOfClients = clients;
    run.ctl->processesPerClient = perClient;
    for (int i = 0; i < clients; i++)
    {
      snprintf(run.ctl->clients[i].name, sizeof run.ctl->clients[i].name, "c%d", i);
      run.ctl->clients[i].index = i;
    }
  }
  // What the run said so far.
  std::string said()
  {
    fflush(msgs);
    std::string s;
    rewind(msgs);
    char b[4096];
    for (size_t n; (n = fread(b, 1, sizeof b, msgs)) > 0;)
      s.append(b, n);
    // Reading to the end leaves the position there, so later messages append and the next call
    // returns everything again.
    return s;
  }
  std::string path(const std::string &name) const { return dir + "/" + name; }
  static std::string slurp(const std::string &p)
  {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static void spit(const std::string &p, const std::string &text, mode_t mode = 0644)
  {
    // The temporary stream closes at the end of this statement, so the text is written before
    // chmod sets the mode regardless of the umask.
    std::ofstream(p, std::ios::binary) << text;
    chmod(p.c_str(), mode);
  }
  static bool exists(const std::string &p)
  {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
  }
  // A transaction record of a full run for path with size.
  static std::string transRecord(const std::string &p, long long size)
  {
    char shadow[backup::kShadowRecLen];
    EXPECT_TRUE(backup::formatShadowRecord(shadow, p, 7, false));
    const std::string digits = std::to_string(size);
    // Size 1234 fills shadow bytes 1048 to 1051, which become transaction bytes 1037 to 1040.
    memcpy(shadow + backup::kShadowSizeAt, digits.data(), digits.size());
    char trans[backup::kTransRecLen];
    backup::transFromShadow(shadow, trans);
    return std::string(trans, sizeof trans);
  }
  // The paths of the transaction records of list file p, in order.
  static std::vector<std::string> pathsOf(const std::string &p)
  {
    const std::string s = slurp(p);
    std::vector<std::string> v;
    // A short tail is ignored: 2128 bytes give two records, at 0 and 1059.
    for (size_t at = 0; at + backup::kTransRecLen <= s.size(); at += backup::kTransRecLen)
      v.push_back(backup::transPath(s.data() + at));
    return v;
  }

  std::string dir;
  backup::BackupRun run;
  FILE *msgs = nullptr;
};

#endif
