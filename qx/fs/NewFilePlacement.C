// The placement of a new regular file (NewFilePlacement.h).
#include "qx/fs/NewFilePlacement.h"

Errno (*newFilePlacementP)(StripeGroup *sgP, const char *fileName, uint32_t uid, uint32_t gid, uint32_t creationTime,
                           uint32_t filesetId, int *metadataReplicas, int maxMetadataReplicas, int *dataReplicas,
                           int maxDataReplicas, int *poolIdP) = nullptr;

namespace {

void clampReplicas(int *replicasP, int maxReplicas)
{
  if (*replicasP <= 0)
    *replicasP = 1;
  else if (*replicasP > maxReplicas)
    *replicasP = maxReplicas;
}

}  // namespace

Errno chooseNewFilePlacement(StripeGroup *sgP, const char *fileName, uint32_t uid, uint32_t gid,
                             uint32_t creationTime, uint32_t filesetId, int *metadataReplicas,
                             int maxMetadataReplicas, int *dataReplicas, int maxDataReplicas, int *poolIdP)
{
  if (newFilePlacementP != nullptr)
    return newFilePlacementP(sgP, fileName, uid, gid, creationTime, filesetId, metadataReplicas,
                             maxMetadataReplicas, dataReplicas, maxDataReplicas, poolIdP);
  clampReplicas(dataReplicas, maxDataReplicas);
  clampReplicas(metadataReplicas, maxMetadataReplicas);
  *poolIdP = 0;
  return E_OK;
}
