// The storage pool and replication of a new regular file.  The placement
// policy, a layer above the file system (qx/pc/PolicyFile.C), sets
// newFilePlacementP before main.  A program without that layer can never
// have installed a policy: there every new file goes to pool 0 with the
// replications clamped to 1 .. their maxima.
#ifndef QX_FS_NEWFILEPLACEMENT_H
#define QX_FS_NEWFILEPLACEMENT_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class StripeGroup;

// The replications come in as the file system's defaults; 0 with
// *poolIdP, or 244 when the policy places the file nowhere (pool 0 then).
extern Errno (*newFilePlacementP)(StripeGroup *sgP, const char *fileName, uint32_t uid, uint32_t gid,
                                  uint32_t creationTime, uint32_t filesetId, int *metadataReplicas,
                                  int maxMetadataReplicas, int *dataReplicas, int maxDataReplicas, int *poolIdP);

// newFilePlacementP, or without it pool 0 and the clamped replications.
[[nodiscard]] Errno chooseNewFilePlacement(StripeGroup *sgP, const char *fileName, uint32_t uid, uint32_t gid,
                                           uint32_t creationTime, uint32_t filesetId, int *metadataReplicas,
                                           int maxMetadataReplicas, int *dataReplicas, int maxDataReplicas,
                                           int *poolIdP);

#endif
