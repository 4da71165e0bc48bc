// The self-test of record files (`debugOFRecOrient`) and its debug
// command "test recorient FS MODE [STEPS]".
#ifndef QX_FS_RECORDFILESELFTEST_H
#define QX_FS_RECORDFILESELFTEST_H

#include "qx/classes/basic/Errno.h"

class StripeGroup;

// Mode 0: steps random reads and writes of "rec-orient"'s records (the
// default number for 0); mode 1: ten records written and read back.  The
// first failure's error (E_VALIDATE for a record read back wrong).
[[nodiscard]] Errno debugOFRecOrient(StripeGroup *sgP, int mode, int steps);
int recordFileTestCommand(const char *rest);

#endif
