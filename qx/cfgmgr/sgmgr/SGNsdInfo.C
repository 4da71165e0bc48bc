// The NSD entries of a file system's disks (SGNsdInfo.h).
#include "qx/cfgmgr/sgmgr/SGNsdInfo.h"

#include <stdlib.h>
#include <string.h>

#include "qx/nsd/NsdDiskConfig.h"
#include "qx/nsd/NsdPackedRecord.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroup.h"

Errno getSGNsdFromDiskConfig(StripeGroup *sgP, bool onlyNew, int nDisks, char **bufPP, int *lenP)
{
  *bufPP = nullptr;
  *lenP = 0;
  int room = 4096, used = 0;
  char *buf = static_cast<char *>(malloc(static_cast<size_t>(room)));
  if (buf == nullptr)
    return E_NOMEM;
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  for (int i = 0; i < nDisks; i++)
  {
    const SGDiskData *d = sgP->getSGDescP()->getDiskData(i + 1);
    if (d == nullptr || d->status == NotInUse || (onlyNew && d->status != BeingFormatted) ||
        d->devNameHintP == nullptr)
      continue;
    char rec[NSD_PACKED_MAX];
    const int len = NsdDiskConfig::packedNsdInfo(ccP, d->devNameHintP, rec, sizeof rec);
    if (len == 0)
      continue;
    while (used + len >= room)
    {
      char *nb = static_cast<char *>(realloc(buf, static_cast<size_t>(room) * 2));
      if (nb == nullptr)
      {
        free(buf);
        return E_NOMEM;
      }
      buf = nb;
      room *= 2;
    }
    memcpy(buf + used, rec, static_cast<size_t>(len));
    used += len;
  }
  if (used == 0)
  {
    free(buf);
    return E_OK;
  }
  *bufPP = buf;
  *lenP = used;
  return E_OK;
}
