// The heap pools' request for room to the token manager (see
// ReclaimRequest.h).
#include "qx/pagemgr/ReclaimRequest.h"

void (*reclaimIfNeededHookP)(int level, int client) = nullptr;

void ReclaimIfNeeded(int level, int client)
{
  void (*hookP)(int, int) = __atomic_load_n(&reclaimIfNeededHookP, __ATOMIC_ACQUIRE);
  if (hookP != nullptr)
    hookP(level, client);
}
