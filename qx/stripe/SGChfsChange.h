// The values a change of file system attributes (qxchfs) puts into the
// descriptor at once: every field is the new value or, when the command
// did not change it, the descriptor's current one.
#ifndef QX_STRIPE_SGCHFSCHANGE_H
#define QX_STRIPE_SGCHFSCHANGE_H

#include <stdint.h>

#include "qx/classes/basic/HiResTime.h"

struct SGChfsChange
{
  int32_t stripeMethod = 0;
  int32_t prefetchBuffers = 0;
  int32_t defaultMetadataReplicas = 0;
  int32_t defaultMaxMetadataReplicas = 0;
  int32_t defaultDataReplicas = 0;
  int32_t defaultMaxDataReplicas = 0;
  HiResTime longIOWarnLen;
  int32_t ioParallelism = 0;
  int32_t maxInodes = 0;
  int32_t xAttrFileInode = -1;
  int32_t EnableDmapi = 0;
  int32_t SMBCIFSSemantic = 0;
  int32_t tokenPrefetchLevel = 0;
  int32_t maxSnapItems = 0;
  int32_t AclSupport = 0;
  int32_t maxPoolItems = 0;
  int32_t filesetMetadataFileInode = -1;
  // The four format versions (file system, manager, helper, metanode)
  // when the command upgrades the format.
  bool newVersions = false;
  int32_t versions[4] = {};
  // The new device name, or null.
  const char *newName = nullptr;
  // The descriptor area grows and the descriptor moves with it (an
  // upgrade from below format 800).
  bool migrate = false;

  // Every value as the descriptor holds it now (descMutex held).
  void takeCurrent(const struct StripeGroupDesc &d);
};

#endif
