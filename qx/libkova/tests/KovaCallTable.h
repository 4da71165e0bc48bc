// One table of checks over every call of the user library, run by a
// program against a mounted file system (kovacalltable) and by a unit
// test against the fake: both must answer in the same shapes.
#ifndef QX_LIBKOVA_TESTS_KOVACALLTABLE_H
#define QX_LIBKOVA_TESTS_KOVACALLTABLE_H

#include <string>
#include <vector>

// What the file system holds for the table: below `root` a regular file
// `file` of `fileSize` bytes owned by `fileUid`, a directory `dir`, a file
// `aclFile` with an access ACL longer than 24 bytes, and a snapshot
// `snap` taken before `newFile` was made and `goneFile` removed.
struct CallTableSetup
{
  std::string root = "/brix/fs1";
  std::string device = "fs1";
  std::string file = "f";
  long long fileSize = 0;
  unsigned fileUid = 0;
  std::string dir = "d";
  std::string aclFile = "acl";
  std::string snap = "s1";
  std::string newFile = "new";
  std::string goneFile = "gone";
  unsigned goneIno = 0;  // the inode of a file removed after the snapshot
  // Whether the snapshot holds its own inodes (the fake's snapshots see
  // the active file system's): its root then shows it as it was.
  bool snapshotContents = true;
  int pools = 1;
  std::string pool0 = "system";
  std::string fileset0 = "root";
};

struct CallCheck
{
  std::string name;
  bool ok = false;
  std::string detail;
};

std::vector<CallCheck> runCallTable(const CallTableSetup &s);

#endif
