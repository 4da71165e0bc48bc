// Command-line messages: the messages a command prints for a bad command
// line, selected by a code (printCLEM), and the texts of error codes
// (printErrnoMsg).  Catalogue set 1; every message goes to the tool's
// standard error through eprintf on the connection value given (a tool,
// 1 or 2 for the daemon's own output, -1 for none).  Built into the
// daemon and the command tools alike.
#ifndef QX_CFGMGR_CLEM_H
#define QX_CFGMGR_CLEM_H

#include <stdarg.h>

#include "qx/classes/basic/Errno.h"

class StripeGroup;

// The arguments that follow the code are given in each line.
enum CmdLineErrMsg
{
  CLEM_TOO_MANY_VALUES = 0,     // option
  CLEM_VALUE_MISSING = 1,       // option
  CLEM_OPT_TWICE = 2,           // option
  CLEM_BAD_OPTION = 3,          // word (an option when it begins with '-')
  CLEM_BAD_VALUE = 4,           // value, option
  CLEM_KWD_MISSING = 5,
  CLEM_RANGE = 6,               // value, option, int min, int max
  CLEM_OPT_CHOICE_ERR = 7,      // option, choices..., null
  CLEM_TOO_FEW_ARGS = 8,
  CLEM_TOO_MANY_ARGS = 9,
  CLEM_BAD_DEVICE = 10,         // device
  CLEM_EXCEEDS = 12,            // name, int, name, int
  CLEM_OPT_REQUIRED = 13,       // option
  CLEM_NO_DEVICE = 14,
  CLEM_BAD_DISK = 15,           // disk
  CLEM_DISK_TWICE = 16,         // disk
  CLEM_KWD_CHOICE_ERR = 17,     // keyword, choices..., null
  CLEM_READ_DESC = 20,          // Errno, StripeGroup*
  CLEM_UPDATE_DESC = 21,        // Errno, StripeGroup*
  CLEM_NO_IO_BUFFER = 22,
  CLEM_SEND_FAILED = 23,        // unsigned node address (network order), Errno, StripeGroup*
  CLEM_NO_MANAGER = 24,         // Errno, StripeGroup*
  CLEM_NO_FSTAB_ENTRY = 25,     // device
  CLEM_OPEN_FAILED = 26,        // file
  CLEM_ATTENTION = 27,
  CLEM_RANGE64 = 29,            // value, option, long long min, long long max
  CLEM_NOT_READY = 30,
  CLEM_NOT_READY_QUORUM = 31,
  CLEM_NOT_MOUNTED = 32,        // file system
  CLEM_RANGE_DOUBLE = 33,       // value, option, double min, double max
};

// Prints the message of `code`.  The result of the output call; for the
// two-part messages the first failure.  An unknown code is a programming
// error.
[[nodiscard]] Errno printCLEM(int sock, CmdLineErrMsg code, ...);
[[nodiscard]] Errno va_printCLEM(int sock, CmdLineErrMsg code, va_list ap);

// Prints the text of `err`; sg (may be null) is the file system it is
// about.  Nothing for 0 or sock -1.
[[nodiscard]] Errno printErrnoMsg(int sock, Errno err, StripeGroup *sgP);

// The message table's default text of a code (for the checks of the
// tables), null for a code that has none.
const char *clemDefaultText(int code, int *numberP);

// The default text of an error's message, null when it has none.
const char *errnoMsgDefaultText(Errno err, int *numberP);

#endif
