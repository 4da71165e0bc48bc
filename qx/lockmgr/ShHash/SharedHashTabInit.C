// The lock manager's start-up step in the daemon: the revoke tables, then
// the record-lock message service.
#include "qx/lockmgr/RecLock/RecLockHooks.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/lockmgr/ShHash/RevokeTab.h"

Errno SharedHashTab::Initialize()
{
  Errno err = RevokeTab::Initialize();
  if (err != E_OK)
    return err;
  return recLockInitP != nullptr ? recLockInitP() : E_OK;
}
