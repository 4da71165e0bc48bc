// The value parsers of the configuration file, shared with the run-time
// configuration commands so that a value given at run time reads exactly
// like one in the file.  Their messages name the configuration file
// (configFileNameP) and the line being read (line).
#ifndef QX_TASKING_CONFIGEXPR_H
#define QX_TASKING_CONFIGEXPR_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/IpAddr.h"

// The full path of the configuration file once the reader has built it.
extern char *configFileNameP;
// The number of the line being read, from 1.
extern int line;

// A number: optional white space, an optional minus sign, decimal digits,
// optional white space, an optional unit K/k (1024), M/m (1048576) or G/g
// (1073741824), optional white space, then the end or a number sign (the
// start of a comment).
class ConfigExpr
{
 public:
  // E_OK when `text` is a number whose digits times its unit fit in 64
  // bits; E_INVAL for anything else (no digits, a decimal point, another
  // unit, trailing text, too large).
  [[nodiscard]] Errno parse(const char *text);

  // The number as a signed 64-bit value; false when it does not fit.
  bool getInt64(int64_t *valueP) const;

  bool negative = false;
  uint64_t magnitude = 0;  // digits times unit
};

// Each parser that fails prints the bad-entry message (catalogue set 18
// number 7) and leaves *outP unchanged; a ranged parser that gets a value
// outside [min, max] stores the nearer bound and prints the range message
// (18/17) naming `displayName`.  The plain 32-bit parser refuses a number
// that does not fit in 32 bits with the range message (the bounds of the
// type, *outP kept and quoted as the value used); the ranged one compares
// the whole number with its bounds.  Results: 0, or -1 after the
// bad-entry or the plain parser's range message.
int getValue(int *outP, const char *value, const char *displayName);
int getValue(int *outP, const char *value, const char *displayName, int min, int max);
int getValue64(int64_t *outP, const char *value, const char *displayName, int64_t min,
               int64_t max);
// A negative number is below every unsigned minimum.
int getValueU64(uint64_t *outP, const char *value, const char *displayName, uint64_t min,
                uint64_t max);

// 1 for "yes", "true" (any case) or "1"; 0 for "no", "false" (any case) or
// "0"; -1 for anything else.  Prints nothing.
int booleanWord(const char *value);

// "yes", "true" (any case) or "1" give 1; "no", "false" (any case) or "0"
// give 0.  With `emptyMeansTrue` an empty value gives 1.  Anything else
// prints the bad-entry message and gives 0.
int getBooleanValue(const char *value, unsigned emptyMeansTrue);

// 1 when `value` is one of the boolean words and *flagP was set from it;
// otherwise 0 with *flagP set to 1: the value is a directory name that the
// caller keeps.
int isBooleanOrString(const char *value, unsigned *flagP);

// The first white-space-free word of `value` (at most 128 characters) as an
// address; -1 after the bad-entry message when it is not one.
IpAddr parseIpAddr(const char *value);

// Lower-cases `text` in place and returns it.
char *strToLower(char *text);

// The bad-entry message, 18/7, naming the file and the current line.
void cfgBadEntry();

// While one lives, the reader's messages printed by its thread also go to
// the thread's command output (dprintf): a setting changed by a command
// is refused where the command's user sees it, not only on the daemon's
// console.
class CfgCommandMessages
{
 public:
  CfgCommandMessages();
  ~CfgCommandMessages();
  CfgCommandMessages(const CfgCommandMessages &) = delete;
  CfgCommandMessages &operator=(const CfgCommandMessages &) = delete;

 private:
  bool previous;
};

// configFileNameP for messages: the empty text before it is built.
const char *cfgFileName();

#endif
