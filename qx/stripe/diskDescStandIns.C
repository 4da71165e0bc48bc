// STAND-INS (see diskDescStandIns.h).
#include "qx/stripe/diskDescStandIns.h"

bool (*nsdLookupHookP)(const char *name) = nullptr;
int (*standInFindDiskHookP)(StripeGroup *sgP, const char *name) = nullptr;

bool nsdLookup(const char *name)
{
  return nsdLookupHookP != nullptr && nsdLookupHookP(name);
}

int standInFindDiskByName(StripeGroup *sgP, const char *name)
{
  return standInFindDiskHookP != nullptr ? standInFindDiskHookP(sgP, name) : -1;
}
