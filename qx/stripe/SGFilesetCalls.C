// The stripe group's calls into the fileset layer (see SGFilesetCalls.h).
#include "qx/stripe/SGFilesetCalls.h"

LLOpenFile *(*fsFilesetFileHookP)(StripeGroup *sgP) = nullptr;

namespace {

LLOpenFile *activeFileDefault(StripeGroup *sgP)
{
  return fsFilesetFileHookP != nullptr ? fsFilesetFileHookP(sgP) : nullptr;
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
