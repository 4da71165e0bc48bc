// The mounting nodes a test lists in place of the file system manager's
// list (the allocation manager's tests without an appointed manager): a
// count of -1 asks the manager's list.  Any program that includes this
// answers through it from its start (mountDestsSourceP).
#ifndef QX_FS_ALLOC_TESTS_MOUNTDESTSLIST_H
#define QX_FS_ALLOC_TESTS_MOUNTDESTSLIST_H

#include <stdint.h>

#include "qx/fs/alloc/AllocMountDests.h"

struct MountDestsTestList
{
  MountDestsTestList();
  int32_t count = -1;
  NodeAddr dests[16];
};
inline MountDestsTestList mountDestsTestList;

inline bool listedMountDests(StripeGroup *, NodeAddr *destsP, int maxDests, int *countP, Errno *errP)
{
  const MountDestsTestList &l = mountDestsTestList;
  if (l.count < 0)
    return false;
  *errP = E_OK;
  if (l.count > maxDests)
  {
    *errP = E_INVAL;
    return true;
  }
  for (int i = 0; i < l.count; i++)
    destsP[i] = l.dests[i];
  *countP = l.count;
  return true;
}

inline MountDestsTestList::MountDestsTestList()
{
  mountDestsSourceP = listedMountDests;
}

#endif
