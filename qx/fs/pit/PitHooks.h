// What the parallel inode traversal hands the lower layers at daemon
// start: its share of node failures and panics (qx/cfgmgr/sgmgr/SGMgr.h) and
// its dump section (qx/cfgmgr/DumpCommand.h).
#ifndef QX_FS_PIT_PITHOOKS_H
#define QX_FS_PIT_PITHOOKS_H

// Sets the hooks; once, from the registration of the traversal's service.
void pitInitHooks();

// `PVXDumpPit`: the display of the traversal of every file system that
// runs one here, each held while it is shown.
void PVXDumpPit();

#endif
