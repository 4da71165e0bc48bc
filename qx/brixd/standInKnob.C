#include "qx/brixd/standInKnob.h"

bool (*standInFailsP)(int exitCode, const char *name) = nullptr;

[[nodiscard]] Errno standInResult(int exitCode, const char *name)
{
  if (standInFailsP != nullptr && standInFailsP(exitCode, name))
    return STANDIN_FAILURE;
  return E_OK;
}
