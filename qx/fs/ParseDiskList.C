#include "qx/fs/ParseDiskList.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/Clem.h"
#include "qx/classes/basic/textParse.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// Every slot that is not NotInUse.
Errno allSlotsInUse(StripeGroup *sgP, int **indicesPP, int *countP)
{
  const StripeGroupDesc &g = sgP->sgDesc;
  const int n = g.nDiskDataItems < 0 ? 0 : g.nDiskDataItems < MAX_DISKS_PER_SG ? g.nDiskDataItems : MAX_DISKS_PER_SG;
  int *out = new (std::nothrow) int[n > 0 ? n : 1];
  if (out == nullptr)
    return E_NOMEM;
  int count = 0;
  for (int i = 0; i < n; i++)
  {
    const SGDiskData *d = g.getDiskData(i + 1);
    if (d != nullptr && d->status != NotInUse)
      out[count++] = i;
  }
  *indicesPP = out;
  *countP = count;
  return E_OK;
}

// The slots of the names, each checked; 22 after every name was looked at.
Errno namedSlots(int fd, StripeGroup *sgP, char **names, int n, int *out)
{
  Errno err = E_OK;
  for (int i = 0; i < n; i++)
  {
    out[i] = sgP->getDiskIndex(names[i]);
    if (out[i] < 0)
    {
      (void)printCLEM(fd, CLEM_BAD_DISK, names[i]);
      err = E_INVAL;
      continue;
    }
    for (int j = 0; j < i; j++)
      if (out[j] == out[i])
      {
        (void)printCLEM(fd, CLEM_DISK_TWICE, names[i]);
        err = E_INVAL;
      }
  }
  return err;
}

}  // namespace

Errno ParseDiskList(int fd, StripeGroup *sgP, const char *list, int **indicesPP, int *countP)
{
  *indicesPP = nullptr;
  *countP = 0;
  if (list == nullptr)
    return allSlotsInUse(sgP, indicesPP, countP);
  char *copy = strdup(list);
  // One field more than allowed tells a list that is too long from one
  // that just fits.
  char **names = new (std::nothrow) char *[MaxDiskListNames + 1];
  int *out = new (std::nothrow) int[MaxDiskListNames];
  Errno err = copy == nullptr || names == nullptr || out == nullptr ? E_NOMEM : E_OK;
  int n = 0;
  if (err == E_OK)
  {
    n = parseList(copy, ';', MaxDiskListNames + 1, names);
    if (n > MaxDiskListNames)
    {
      (void)printCLEM(fd, CLEM_TOO_MANY_VALUES, "-d");
      err = E_INVAL;
    }
  }
  if (err == E_OK)
    err = namedSlots(fd, sgP, names, n, out);
  if (err == E_OK)
  {
    *indicesPP = out;
    *countP = n;
    out = nullptr;
  }
  delete[] out;
  delete[] names;
  free(copy);
  return err;
}
