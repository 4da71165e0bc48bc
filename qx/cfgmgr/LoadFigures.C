// The defaults of a daemon without a token manager (see LoadFigures.h).
#include "qx/cfgmgr/LoadFigures.h"

LoadFigureCalls loadFigureCalls = {
  [](newHomeStats *outP) {
    *outP = newHomeStats{};
    outP->pctFreeSpace = 100;
  },
  [] {},
  [](SgNewHomeStats *, DiskUID) -> Errno { return 2; },
};
