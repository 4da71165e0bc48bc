// The check command, code 11: its handler and the registration with the
// command dispatcher.
#ifndef QX_PFSCK_FSCKCOMMAND_H
#define QX_PFSCK_FSCKCOMMAND_H

#include "qx/classes/basic/Errno.h"

class StripeGroup;

// The tool's exit status: 0 clean; 2 the check never ran; 8 the logs or
// the file system could not be made ready; else the check's status word.
[[nodiscard]] Errno runFsck(int sock, StripeGroup *sgP, int argc, char **argv);

void registerFsckCommand();

#endif
