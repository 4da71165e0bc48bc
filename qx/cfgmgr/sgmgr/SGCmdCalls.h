// Registers what the command dispatcher asks of stripe groups and the file
// system manager (cmdSGCalls of qx/cfgmgr/CmdDispatch.h).
#ifndef QX_CFGMGR_SGMGR_SGCMDCALLS_H
#define QX_CFGMGR_SGMGR_SGCMDCALLS_H

void registerCmdSGCalls();

#endif
