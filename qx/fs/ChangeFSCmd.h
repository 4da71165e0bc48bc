// The daemon's half of the change file system attributes command
// (qxchfs, code 5).
#ifndef QX_FS_CHANGEFSCMD_H
#define QX_FS_CHANGEFSCMD_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class StripeGroup;

// 0 when every given value is taken (or already the file system's); 22
// for a bad command line or values that do not fit together, 34 for a
// value out of range, 109 for an option the file system's format does not
// have, 16 for a DMAPI change of a file system in use, 17 at the test
// point after the upgrade, else the open's, the upgrade's or the
// descriptor update's error.
[[nodiscard]] Errno runQXChangeFS(int fd, StripeGroup *sgP, int argc, char **argv);

// Puts the handler into the dispatcher's table (daemon start-up), with
// the maker of the extended-attribute file that the upgrade of -V needs
// (it lives in a library above this one).
void registerChangeFSCommand(Errno (*createXAttrFile)(StripeGroup *sgP, int32_t *inodeP));

#endif
