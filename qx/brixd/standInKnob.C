#include "qx/brixd/standInKnob.h"

#include <stdlib.h>
#include <string.h>

[[nodiscard]] Errno standInResult(int exitCode, const char *name)
{
#ifndef KOVA_TEST_HOOKS
  (void)exitCode;
  (void)name;
  return E_OK;
#else
  const char *knob = getenv("KOVA_STANDIN_FAIL");
  if (knob == nullptr || *knob == '\0')
    return E_OK;
  char *end = nullptr;
  long code = strtol(knob, &end, 10);
  if (end == knob || code != exitCode)
    return E_OK;
  if (*end == '\0')
    return STANDIN_FAILURE;
  if (*end == ':' && strcmp(end + 1, name) == 0)
    return STANDIN_FAILURE;
  return E_OK;
#endif
}
