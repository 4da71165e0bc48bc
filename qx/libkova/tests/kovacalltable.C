// kovacalltable: the user library's call table (KovaCallTable.h) against
// a mounted file system, for the whole-system tests.  Arguments are
// KEY=VALUE settings of the table's set-up (root, device, size, uid,
// pools, gone); each check prints "ok NAME" or "FAIL NAME: DETAIL", and the exit
// code is 0 when every check passed.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "qx/libkova/tests/KovaCallTable.h"

int main(int argc, char **argv)
{
  CallTableSetup s;
  for (int i = 1; i < argc; i++)
  {
    const char *eq = strchr(argv[i], '=');
    if (eq == nullptr)
    {
      fprintf(stderr, "kovacalltable: not KEY=VALUE: %s\n", argv[i]);
      return 2;
    }
    const std::string key(argv[i], static_cast<size_t>(eq - argv[i])), value(eq + 1);
    if (key == "root")
      s.root = value;
    else if (key == "device")
      s.device = value;
    else if (key == "size")
      s.fileSize = atoll(value.c_str());
    else if (key == "uid")
      s.fileUid = static_cast<unsigned>(atoi(value.c_str()));
    else if (key == "gone")
      s.goneIno = static_cast<unsigned>(atoi(value.c_str()));
    else if (key == "pools")
      s.pools = atoi(value.c_str());
    else
    {
      fprintf(stderr, "kovacalltable: unknown key %s\n", key.c_str());
      return 2;
    }
  }
  int failed = 0;
  for (const CallCheck &c : runCallTable(s))
  {
    if (c.ok)
      printf("ok %s\n", c.name.c_str());
    else
    {
      printf("FAIL %s: %s\n", c.name.c_str(), c.detail.c_str());
      failed++;
    }
  }
  return failed == 0 ? 0 : 1;
}
