// The test-build command "test sanstate" (SanStateTestCmd.h).
#include "qx/fs/SanStateTestCmd.h"

#include <stdint.h>
#include <stdio.h>

#include "qx/fs/FSOperation.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/FluxarOpenFileState.h"
#include "qx/fs/OpenFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/DebugOutput.h"

int sanStateTestCommand(const char *rest)
{
  char fs[129] = "";
  unsigned ino = 0;
  int state = -1;
  if (sscanf(rest, "%128s %u %d", fs, &ino, &state) != 3 || ino == 0 || ino > INT32_MAX || state < noFluxarMDC ||
      state > exitingFluxarActiveMap)
    return -1;
  StripeGroup *sgP = nullptr;
  Errno err = StripeGroupCfg::useStripeGroupByName(&sgP, fs, 0, nullptr, -1);
  if (err == E_OK)
  {
    FSOperation op;
    OpenFile *ofP = nullptr;
    err = op.createLockedFile(sgP, FileUID::anyGeneration(static_cast<int32_t>(ino)), 0, lm_ro, &ofP, nullptr, 0);
    if (err == E_OK)
    {
      ofP->mutex.acquire();
      ofP->sanOFState.sanState = state;
      ofP->mutex.release();
    }
    op.relAllLocks();
    sgP->EndUse();
  }
  dprintf("sanstate: %s ino %u state %d: err %d\n", fs, ino, state, err);
  return 0;
}
