#include "qx/pmon/BxpmonNodeNugget.h"

#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/llcomm.h"

void bxpmon_getMyNodeAndIP(char *name, char *addr)
{
  const size_t nameLen = 256;
  ClusterConfiguration *ccP = myClusterCfg();
  const char *known = ccP != nullptr ? ccP->getNodeName(myNodeAddr) : nullptr;
  if (known != nullptr)
  {
    strncpy(name, known, nameLen - 1);
    name[nameLen - 1] = '\0';
  }
  else if (gethostname(name, nameLen - 1) == 0)
  {
    name[nameLen - 1] = '\0';
    char *dotP = strchr(name, '.');
    if (dotP != nullptr)
      *dotP = '\0';
  }
  else
    strcpy(name, ".localhost");
  (void)myNodeAddr.tostring(addr);
}

void bxpmon_TOD(uint32_t *secP, uint32_t *usecP)
{
  struct timeval tv;
  (void)gettimeofday(&tv, nullptr);
  *secP = static_cast<uint32_t>(tv.tv_sec);
  *usecP = static_cast<uint32_t>(tv.tv_usec);
}
