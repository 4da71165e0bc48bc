// The checks and conversions of command-line option values that every
// command shares, in the daemon's handlers and in the command tools.
// Messages go through printCLEM on the connection value given.
#ifndef QX_CFGMGR_OPTIONCHECKS_H
#define QX_CFGMGR_OPTIONCHECKS_H

#include "qx/cfgmgr/StringList.h"
#include "qx/classes/basic/Errno.h"

class StripeGroup;

// A decimal integer with an optional sign and, with `suffixes`, one
// multiplier K, M or G.  0 with *outP set; 22 for a malformed value; 34 for
// one out of range (with rangeCheck: min..max; always: the type's range,
// which is 22 without rangeCheck).  *outP is unchanged on failure.  With
// printErrors, 22 prints CLEM code 4 and 34 code 6 (code 29 for 64 bits).
[[nodiscard]] Errno validate_and_cvt_int(int sock, const char *option, const char *value, int *outP,
                                         unsigned suffixes, unsigned rangeCheck, int min, int max,
                                         unsigned printErrors);
[[nodiscard]] Errno validate_and_cvt_int64(int sock, const char *option, const char *value,
                                           long long *outP, unsigned suffixes, unsigned rangeCheck,
                                           long long min, long long max, unsigned printErrors);

// The position of `value` among the choices (at most ten, null-terminated),
// case ignored.  No match: the choices are printed (for the option, or as a
// keyword when option is null), *indexP is -1 and the result 22.
[[nodiscard]] Errno validate_and_cvt_str_choice(int sock, const char *option, const char *value,
                                                int *indexP, ...);

// "no" or the tool's no word gives 0, "yes" or its yes word 1 (case
// ignored); anything else prints the valid values and gives 22.  Needs a
// tool connection.
[[nodiscard]] Errno validate_and_cvt_no_yes(int sock, const char *option, const char *value, int *outP);

// A repeated option, or one that needs a value (`remaining` words from the
// option on, -1: no value) without one, prints its message, calls the
// usage routine once and gives 22.
typedef void (*CmdUsageRoutine)(int sock, const char *progName);
[[nodiscard]] Errno dup_opt_chk(int sock, unsigned *seenP, const char *option, CmdUsageRoutine usage,
                                const char *progName, int remaining);

// The opening of a command on the file system that argv[1] names, sgP the
// one found (null: none).  Without one, "Device argument is missing." when
// no device word was given (a word that begins with '-' names none), the
// usage and 19; with fewer than minArgs words (the command's name
// counted), "Too few arguments specified.", the usage and 216; else 0.
[[nodiscard]] Errno deviceArgsCheck(int sock, const StripeGroup *sgP, int argc, int minArgs, CmdUsageRoutine usage,
                                   const char *progName);

// Splits `text` at `separator` (doubled: one separator inside an element):
// 0 with the list in order; 22 for an empty element or text, 86 for an
// element over 1022 characters, 12 without memory (nothing is kept).
[[nodiscard]] Errno ParseStringToList(const char *text, char separator, StringList **listP);

#endif
