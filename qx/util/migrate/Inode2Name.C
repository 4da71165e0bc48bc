// Directory inodes back to path names (Inode2Name.h).
#include "qx/util/migrate/Inode2Name.h"

namespace {

const std::string kUnknownName = "?";

}  // namespace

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
    if (rc != 0 && rc != kNameUnknownDirectory)
      return rc;
    // A directory the reader does not know ends the chain as "?".
    if (rc == kNameUnknownDirectory)
      parent = 0;
    const std::string &part = rc == kNameUnknownDirectory ? kUnknownName : name;
    out = out.empty() ? part : part + "/" + out;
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
