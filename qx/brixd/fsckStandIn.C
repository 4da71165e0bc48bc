// STAND-IN until the file system check exists (see fsckStandIn.h).
#include "qx/brixd/fsckStandIn.h"

#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/stripe/StripeGroup.h"

void AllocMsgQueues::init() {}
void pfsckInitMH() {}
void PIT_init() {}

Errno runFsck(int sock, StripeGroup *sgP, int argc, char **argv)
{
  const char *name = sgP != nullptr ? sgP->getFullName() : argc >= 2 && argv[1] != nullptr ? argv[1] : "";
  (void)eprintf(sock, 0, 0, "The file system check is not supported: %s was not checked.\n", name);
  return KovaNotSupported();
}

// The dispatcher runs the check command (code 11) through here.
static const bool registered = (setCmdHandler(CMD_FSCK, sgCmdHandler<runFsck>), true);
