// STAND-INS for what the heap pools use of subsystems not built yet.  Each
// entry names what it stands for; its callers switch to the real one when
// that exists.
#ifndef QX_PAGEMGR_RECLAIMSTANDIN_H
#define QX_PAGEMGR_RECLAIMSTANDIN_H

// Token manager, `ReclaimIfNeeded`: reclaims cached tokens when the pools
// run low.  Here nothing is reclaimed; the calls are counted for tests.
void ReclaimIfNeeded(int level, int client);
int standInReclaimCalls();

#endif
