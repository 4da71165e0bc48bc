// STAND-IN until trace records exist (see consoleTraceStandIn.h).
#include "qx/classes/basic/consoleTraceStandIn.h"

void (*consoleTraceSinkP)(const char *text) = nullptr;

bool consoleTraceEnabled()
{
  return consoleTraceSinkP != nullptr;
}

void consoleTraceRecord(const char *text)
{
  if (consoleTraceSinkP != nullptr)
    consoleTraceSinkP(text);
}
