// StripeGroup::qxchfsChangeAndBcastSGDesc: the attributes a qxchfs
// changes, stored into the descriptor together under "Change SG desc",
// written and sent to the mounting nodes before the mutex is let go, so
// that no other change of the descriptor comes between.
#include <stdlib.h>
#include <string.h>

#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/SGChfsChange.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/SharedSegment.h"

namespace {

// The descriptor area an upgrade from below format 800 grows to.
const int32_t MigratedDescAreaSize = 2089984;

}  // namespace

void SGChfsChange::takeCurrent(const StripeGroupDesc &d)
{
  stripeMethod = d.stripeMethod;
  prefetchBuffers = d.prefetchBuffers;
  defaultMetadataReplicas = d.defaultMetadataReplicas;
  defaultMaxMetadataReplicas = d.defaultMaxMetadataReplicas;
  defaultDataReplicas = d.defaultDataReplicas;
  defaultMaxDataReplicas = d.defaultMaxDataReplicas;
  longIOWarnLen = d.longIOWarnLen;
  ioParallelism = d.ioParallelism;
  maxInodes = d.maxInodes;
  xAttrFileInode = d.xAttrFileInode;
  EnableDmapi = d.EnableDmapi;
  SMBCIFSSemantic = d.SMBCIFSSemantic;
  tokenPrefetchLevel = d.tokenPrefetchLevel;
  maxSnapItems = d.maxSGSnapItems;
  AclSupport = d.AclSupport;
  maxPoolItems = d.maxSGPoolItems;
  filesetMetadataFileInode = d.filesetMetadataFileInode;
}

// The fields that need no more than a store, and the states they raise.
void StripeGroup::storeChfsValues(const SGChfsChange &c)
{
  StripeGroupDesc &d = sgDesc;
  if (c.defaultMetadataReplicas != d.defaultMetadataReplicas)
    d.metaFilesIllReplicated = 2;
  if (c.stripeMethod != d.stripeMethod)
  {
    nDiskStatusChanges++;
    d.userFilesUnbalanced = 2;
    d.metaFilesUnbalanced = 2;
  }
  if (c.prefetchBuffers != d.prefetchBuffers)
    (void)newHelperThread(0);
  d.stripeMethod = c.stripeMethod;
  d.prefetchBuffers = c.prefetchBuffers;
  d.defaultMetadataReplicas = c.defaultMetadataReplicas;
  d.defaultMaxMetadataReplicas = c.defaultMaxMetadataReplicas;
  d.defaultDataReplicas = c.defaultDataReplicas;
  d.defaultMaxDataReplicas = c.defaultMaxDataReplicas;
  d.longIOWarnLen = c.longIOWarnLen;
  d.ioParallelism = c.ioParallelism;
  d.maxInodes = c.maxInodes;
  d.xAttrFileInode = c.xAttrFileInode;
  d.EnableDmapi = c.EnableDmapi;
  d.SMBCIFSSemantic = c.SMBCIFSSemantic;
  d.AllocBlockTime = 0;
}

Errno StripeGroup::qxchfsChangeAndBcastSGDesc(const SGChfsChange &c)
{
  descMutex.acquire();
  StripeGroupDesc &d = sgDesc;
  storeChfsValues(c);
  Errno err = setMaxSnapItems(c.maxSnapItems);
  if (err == E_OK)
  {
    d.AclSupport = c.AclSupport;
    if (c.maxPoolItems > d.maxSGPoolItems)
    {
      err = d.initStoragePools(c.maxPoolItems);
      if (err == E_OK)
        err = d.calcStripeGroupParms2(0);
      if (err == E_OK)
        d.diskDataVersion++;
    }
  }
  char *name = nullptr;
  if (err == E_OK && c.newName != nullptr && (d.sgdNameP == nullptr || strcmp(c.newName, d.sgdNameP) != 0) &&
      (name = strdup(c.newName)) == nullptr)
    err = E_NOMEM;
  if (err != E_OK)
  {
    descMutex.release();
    return err;
  }
  d.filesetMetadataFileInode = c.filesetMetadataFileInode;
  d.tokenPrefetchLevel = c.tokenPrefetchLevel;
  sgServices.setTokenPrefetchLevel(this, c.tokenPrefetchLevel);
  if (c.newVersions)
  {
    d.curFmtVersion = c.versions[0];
    d.curSGMgrVersion = c.versions[1];
    d.curHelperVersion = c.versions[2];
    d.curMNodeVersion = c.versions[3];
  }
  d.qxchfsVersion++;
  if (c.migrate && d.calcSize(0) <= MigratedDescAreaSize)
    d.sgDescAreaSize = MigratedDescAreaSize;
  if (name != nullptr)
  {
    free(d.sgdNameP);
    d.sgdNameP = name;
    d.sgnameChgInProgress = 1;
    beingRenamed = 1;
  }
  if (c.migrate)
  {
    d.configVersion++;
    d.descMigratePending = 1;
    err = d.writeSGDesc(this, SGDescKeepBothSets);
    if (err == E_OK)
      err = d.propagateSGDesc(this);
  }
  else
    err = sgServices.writeSGDescAndBcast(this, 0);
  if (err == E_OK)
  {
    const SharedSeg *segP = shSeg();
    dmapiEnabled = d.EnableDmapi == 1 && segP != nullptr && segP->dmapiEnable != 0 ? 1 : 0;
  }
  descMutex.release();
  return err;
}
