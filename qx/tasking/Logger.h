// The error log: classified entries in the host's system log.  A generic
// failure with its source file and line (logGenIF), a catalogued condition
// with an error ID and its own arguments (LOGSPECIFIC), further lines of an
// earlier entry (logMoreInfo) and the abnormal end of the daemon
// (logShutdownIF).  logAssertFailed (logAssert.h) and logShutdownCalled
// build on them and never return.  The module's reports arrive as mailbox
// messages 10 and 19, which the handlers here turn into the same entries.
// Lines of one entry share a 24-bit tag.
#ifndef QX_TASKING_LOGGER_H
#define QX_TASKING_LOGGER_H

#include <stdarg.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/MailboxState.h"

// The catalogued error IDs: X(label, id, message number in set 12, default
// format).  The format's conversions are the error log's own (below), not
// printf's.
#define ELOG_ID_TABLE(X)                                                                          \
  X(BRIX_LONGDISKIO, 0x1AE6D59Cu, 3,                                                              \
    "Unusually long disk I/O warning. command %8s. time %24s. device %64s.")                      \
  X(BRIX_SYSTEM_WARNING, 0x4DC797C6u, 9, "File system warning. Volume %s. Reason: %s")             \
  X(BRIX_FSSTRUCT, 0x94B1F045u, 2,                                                                \
    "Invalid disk data structure.  Error code %d.   Volume %64s. Sense Data %156h")               \
  X(BRIX_DISKFAIL, 0x9C6C05FAu, 5, "Disk failure.  Volume %s. rc = %d. Physical volume %s")       \
  X(BRIX_HALDOR, 0xAB429E38u, 6, "Reason code %d Failure Reason %s")                               \
  X(BRIX_QUOTA, 0xB628743Bu, 7,                                                                   \
    "Quota server initialization failed.  Error code %d.  Volume %64s.  Sense Data %s")           \
  X(BRIX_SYSTEM_UNMOUNT, 0xC954F85Du, 4,                                                          \
    "Unrecoverable file system operation error.  Status code %d.   Volume %64s")                  \
  X(BRIX_ENVIRON, 0xE699CB8Au, 8, "Reason Code %d,  %s")                                           \
  X(BRIX_RECOVERY, 0x9206143Du, 0, "Error: Unknown error ID")

enum ErrorLogId : uint32_t
{
#define ELOG_ID_ENUM(label, id, num, format) label = id,
  ELOG_ID_TABLE(ELOG_ID_ENUM)
#undef ELOG_ID_ENUM
  // The fixed kinds.
  BRIX_GENERIC = 0x30D9195Eu,
  BRIX_ABNORMAL_SHUTDOWN = 0x1FB9260Du,
  BRIX_TRACEBACK = 0x144C1DCEu,
};

// What an error ID stands for: its label, its message number and its
// default format; an unknown ID reads as "BRIX_UNKNOWN".
struct ErrorLogIdInfo
{
  uint32_t id;
  const char *label;
  int number;
  const char *format;
};

inline const ErrorLogIdInfo &errorLogIdInfo(uint32_t id)
{
  static const ErrorLogIdInfo table[] = {
#define ELOG_ID_INFO(label, id, num, format) {id, #label, num, format},
    ELOG_ID_TABLE(ELOG_ID_INFO)
#undef ELOG_ID_INFO
  };
  static const ErrorLogIdInfo unknown = {0, "BRIX_UNKNOWN", 0, "Error: Unknown error ID"};
  for (const ErrorLogIdInfo &i : table)
    if (i.id == id)
      return i;
  return unknown;
}

enum ErrorLogKind : uint16_t
{
  ELOG_KIND_SPECIFIC = 1,
  ELOG_KIND_GENERIC = 2,
  ELOG_KIND_MORE_INFO = 3,
  ELOG_KIND_SHUTDOWN = 4,
  ELOG_KIND_TRACEBACK = 5,
  ELOG_KIND_KERNEL = 6,
};

// The flag of assertions and fatal calls: a fresh tag when none is given,
// and the dump banner.
const unsigned ELOG_FLAG_FATAL = 2;

// One entry on its way to the system log, filled on the caller's stack.
struct cxiErrorLogEntry_t
{
  uint16_t kind;
  uint32_t tag;
  const char *componentName;
  const char *componentId;
  const char *buildLevel;
  const char *file;  // generic, shutdown
  int line;
  int retCode;
  int reasonCode;
  const char *text;   // generic, further information
  const char *text2;
  uint32_t errorId;   // specific, kernel-specific
  const char *format;
  va_list *argsP;     // specific: the caller's arguments
  const unsigned char *packedArgs;  // kernel-specific
  int packedLen;
};

// Expanded texts of specific entries hold at most ELOG_TEXT_MAX - 1
// characters; GetDefFormatStr's buffers need these sizes.
const int ELOG_TEXT_MAX = 1024;
const int ELOG_FORMAT_MAX = 128;
const int ELOG_LABEL_MAX = 32;

// The text the fatal-failure dump prints first; filled by the first fatal
// report while it is empty.
const int DUMP_BANNER_LEN = 4096;
extern char DumpBanner[DUMP_BANNER_LEN];

// The component name ("brix", also the system log's ident), the product
// identifier and the build level carried in every entry.
extern const char component_name[];
extern const char component_id[];
extern const char build_level[];

int logGenIF(unsigned flags, const char *file, unsigned line, int retCode, int reasonCode,
             const char *text, const char *text2, unsigned tag);
// The arguments must match the ID's format (ELOG_ID_TABLE), not `format`.
int LOGSPECIFIC(unsigned flags, unsigned errorId, unsigned tag, const char *format, ...);
int logMoreInfo(unsigned tag, const char *text);
int logTraceback(unsigned tag);
// The next tag: 24 bits, seeded from the clock on first use.
unsigned logGetTag();

// The orderly fatal stop: the report, clean-up, exit 116.  Only the first
// caller gets that far; any other sleeps.
[[noreturn]] void logShutdownCalled(unsigned flags, const char *file, unsigned line,
                                    Errno errorCode, int reasonCode, unsigned tag);
int logShutdownIF(unsigned flags, const char *file, unsigned line, Errno errorCode,
                  int reasonCode, unsigned tag);
extern int logShutdownEntered;

// Writes one entry: -1 for an unknown kind or a line the system log lost,
// else 0.
int LogError(unsigned flags, cxiErrorLogEntry_t *entry);
// What LogError, logGenIF, LOGSPECIFIC, logAssertFailed and
// logShutdownCalled do: the daemon's (the defaults, Logger.C: the dump
// banner, trace records, the module's entries, the daemon's clean-up) or a
// command tool's, which writes the system log itself and ends the tool
// (qx/cfgmgr/ToolErrorLog.C, linked into every tool, puts its calls in
// before main).  One definition of each call, chosen at run time.  The two
// that end the program must not return.
struct ErrorLogCalls
{
  int (*logError)(unsigned flags, cxiErrorLogEntry_t *entry);
  int (*genIF)(unsigned flags, const char *file, unsigned line, int retCode, int reasonCode,
               const char *text, const char *text2, unsigned tag);
  int (*specific)(unsigned flags, unsigned errorId, unsigned tag, const char *format, va_list ap);
  void (*assertFailed)(unsigned flags, const char *file, unsigned line, int retCode, int reasonCode,
                       unsigned tag, const char *detail, const char *expression);
  void (*shutdownCalled)(unsigned flags, const char *file, unsigned line, Errno errorCode,
                         int reasonCode, unsigned tag);
};
extern ErrorLogCalls errorLogCalls;

// The ID's default format and label; returns its message number in set 12.
int GetDefFormatStr(char *formatOut, int errorId, char *labelOut);

// One system-log line, with SIGUSR1 blocked in the calling thread meanwhile.
int doSyslog(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Where the lines go: the host's system log unless a test replaces these.
// The write answers nonzero when the line was lost.
extern void (*syslogOpenP)(const char *ident, int option, int facility);
extern int (*syslogWriteP)(int level, const char *line);

// Start-up, between the mailbox phases: clears the dump banner and
// registers the handlers of messages 10 and 19 (class 4, with reply,
// records of 560 and 1088 bytes).
void registerELogMBHandlers();
// Its first step: an empty banner, which the next fatal report fills.
void clearDumpBanner();
void HandleELogGenMB(MailboxHeader *mbP);
void HandleELogSpecMB(MailboxHeader *mbP);

#endif
