// STAND-INS (see diskDescStandIns.h).
#include "qx/stripe/diskDescStandIns.h"

bool (*nsdLookupHookP)(const char *name) = nullptr;

bool nsdLookup(const char *name)
{
  return nsdLookupHookP != nullptr && nsdLookupHookP(name);
}
