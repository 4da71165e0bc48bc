// The stripe group's calls into the fileset layer (see SGFilesetCalls.h).
#include "qx/stripe/SGFilesetCalls.h"

#include "qx/fs/FileSystem.h"
#include "qx/stripe/StripeGroup.h"

namespace {

LLOpenFile *activeFileDefault(StripeGroup *sgP)
{
  FileSystem *fsP = sgP->fsP.get();
  return fsP != nullptr ? fsP->filesetFileP : nullptr;
}

Errno openMetadataDefault(StripeGroup *)
{
  return E_OK;
}

void cacheCleanupDefault(StripeGroup *, int) {}

const SGFilesetCalls defaults = {activeFileDefault, openMetadataDefault, cacheCleanupDefault};

}  // namespace

SGFilesetCalls sgFilesetCalls = defaults;

void resetSGFilesetCalls()
{
  sgFilesetCalls = defaults;
}
