// The daemon's half of the change file system attributes command
// (qxchfs, code 5).
#ifndef QX_FS_CHANGEFSCMD_H
#define QX_FS_CHANGEFSCMD_H

#include "qx/classes/basic/Errno.h"

class StripeGroup;

// 0 when every given value is taken (or already the file system's); 22
// for a bad command line, 34 for a value out of range, 109 for an option
// the file system's format does not have, "not supported" for an option
// this version cannot change yet, else the open's or the descriptor
// update's error.
[[nodiscard]] Errno runQXChangeFS(int fd, StripeGroup *sgP, int argc, char **argv);

// Puts the handler into the dispatcher's table (daemon start-up).
void registerChangeFSCommand();

#endif
