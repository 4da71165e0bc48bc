// The two NSD commands run on the node that received them: how this node
// reaches each disk of a file system (qxnsdaccess: its local device or the
// NSD server it last used, the local device type and the NSD id), and a
// new search for local paths to the disks in the background
// (qxnsddiscover).  Both need the file system online here.
#include "qx/fs/DiskReportCmds.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "qx/cfgmgr/OptionChecks.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/disk/Disk.h"
#include "qx/fs/DiskCmds.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"

namespace {

// The longest raw device name shown.
const int MaxRawDevName = 1024;

// The common start of both: 19 (after the message and the usage) without
// a file system, 19 with nothing printed when it is not online here.
Errno checkFileSystem(int fd, StripeGroup *sgP, int argc, char **argv)
{
  Errno err = deviceArgsCheck(fd, sgP, argc, 0, usageNsdAccessInfo, argc > 0 ? argv[0] : "");
  if (err != E_OK)
    return err;
  return sgP->sgOpen ? E_OK : 19;
}

// One line of a disk that has a name.
void printAccessLine(int fd, const char *prog, const Disk &disk)
{
  char device[MaxRawDevName] = "unused";
  char server[IPADDR_STRLEN + 16] = "unknown";
  if (disk.isOnline() && disk.servedByNsdServer)
  {
    snprintf(device, sizeof device, "unknown");
    const int last = disk.getLastUsedServer();
    if (last != -1)
      (void)NodeAddr(last).tostring(server);
  }
  else if (disk.isOnline())
  {
    // A disk opened without an NSD is named by its own device and driver.
    if (disk.nsdClientP != nullptr)
      disk.getRawDevNameP(device, sizeof device);
    else
      disk.getDirectDevPath(device, sizeof device);
    snprintf(server, sizeof server, "localhost");
  }
  const char *type = disk.nsdClientP != nullptr ? disk.getLocalDevType() : Disk::driverType2String(disk.dtype);
  uint8_t id[8];
  disk.getNsdId(id);
  (void)cprintf(fd, DiskReportMsgSet, 0, "%s:%s:%s:%s:%s:%02X%02X%02X%02X%02X%02X%02X%02X\n", prog,
                disk.getName(), device, server, type != nullptr ? type : "", id[0], id[1], id[2], id[3], id[4],
                id[5], id[6], id[7]);
}

}  // namespace

void usageNsdAccessInfo(int fd, const char *progPath)
{
  (void)eprintf(fd, DiskReportMsgSet, 22, "Usage: %s Device\n", diskCmdProgName(progPath));
}

Errno runQXNsdAccessInfo(int fd, StripeGroup *sgP, int argc, char **argv)
{
  dprintfInit(fd);
  Errno err = checkFileSystem(fd, sgP, argc, argv);
  if (err == E_OK)
  {
    sgP->BeginUse();
    const int n = sgP->sgDesc.nDiskDataItems;
    for (int i = 0; i < n && i < MAX_DISKS_PER_SG; i++)
    {
      const Disk *diskP = sgP->getDisk(i);
      if (diskP != nullptr && diskP->getName()[0] != '\0')
        printAccessLine(fd, argv[0], *diskP);
    }
    sgP->EndUse();
  }
  dprintfTerm();
  return err;
}

Errno runQXNsdDiscovery(int fd, StripeGroup *sgP, int argc, char **argv)
{
  dprintfInit(fd);
  Errno err = checkFileSystem(fd, sgP, argc, argv);
  // The search reports nothing back: the command only starts it.
  if (err == E_OK)
    sgP->reDiscoverLocalAccessThread(1);
  dprintfTerm();
  return err;
}
