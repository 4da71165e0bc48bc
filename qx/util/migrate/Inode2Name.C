// Directory path names (Inode2Name.h).
#include "qx/util/migrate/Inode2Name.h"

#include <errno.h>

int Inode2DirPathname::parentOf(uint32_t, uint32_t, uint32_t &parentInode, uint32_t &parentGen, std::string &name)
{
  parentInode = 0;
  parentGen = 0;
  name.clear();
  return ENOSYS;
}

int Inode2DirPathname::dirPathname(uint32_t, uint32_t, std::string &out)
{
  out.clear();
  return ENOSYS;
}
