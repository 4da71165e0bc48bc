// The helper service (XService.h): not built yet; asking for helpers is
// refused as not supported.
#include "qx/util/migrate/XService.h"

#include <errno.h>
#include <stdio.h>

int XService::startListening(uint16_t)
{
  fputs("qxmigrate: helpers on other nodes (-N) are not supported yet.\n", stderr);
  return ENOSYS;
}

void XService::startHelpers(const std::string &, const std::string &, const std::string &, const std::string &) {}

void XService::attach(ExecutionContext *) {}

void XService::waitUntilDrained() {}

void XService::detach() {}

int XService::runClient(const char *, uint16_t, bool)
{
  fputs("qxmigrate: the helper role is not supported yet.\n", stderr);
  return ENOSYS;
}
