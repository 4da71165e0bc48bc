// Directory inodes back to path names (Inode2Name.h).
#include "qx/util/migrate/Inode2Name.h"

int Inode2DirPathname::dirPathname(uint32_t dirInode, uint32_t dirGen, std::string &out)
{
  out.clear();
  uint32_t ino = dirInode;
  uint32_t gen = dirGen;
  // A chain longer than any directory tree can be is a loop in what the
  // reader holds: it ends there.
  for (int depth = 0; depth < 4096; depth++)
  {
    uint32_t parent = 0;
    uint32_t parentGen = 0;
    std::string name;
    const int rc = parentOf(ino, gen, parent, parentGen, name);
    if (rc == kNameUnknownDirectory)
    {
      name = "?";
      parent = 0;
    }
    else if (rc != 0)
      return rc;
    out = out.empty() ? name : name + "/" + out;
    if (parent == 0)
      break;
    ino = parent;
    gen = parentGen;
  }
  return 0;
}

int Inode2DirPathname::parentOf(uint32_t, uint32_t, uint32_t &parentInode, uint32_t &parentGen, std::string &name)
{
  parentInode = 0;
  parentGen = 0;
  name.clear();
  return kNameNotSupported;
}
