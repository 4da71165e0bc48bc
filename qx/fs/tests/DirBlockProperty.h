// The fixed-seed property run over directory blocks: random reserve and
// insert, query and delete, update and split steps on one block, with the
// full block check after every step.  Plain code without the C library,
// so the module's test hooks can run it as well as the unit tests.
#ifndef QX_FS_TESTS_DIRBLOCKPROPERTY_H
#define QX_FS_TESTS_DIRBLOCKPROPERTY_H

#include <stdint.h>

struct DirPropertyResult
{
  int64_t steps;       // steps run
  int64_t inserts, deletes, updates, splits, reformats;
  int64_t failStep;    // -1, or the step that failed
  int failCode;        // what failed there (see DirBlockProperty.C)
  int checkRc;         // Direct::check at the failure
};

// Runs `steps` steps from `seed` on a block of the given geometry
// (blockSize bytes, alignment shift, sector size, 12-byte disk addresses
// when wide).  Stops at the first failure.
void dirPropertyRun(uint64_t seed, int64_t steps, int blockSize, int alignShift, int sectorSize, int wide,
                    DirPropertyResult *resP);

#endif
