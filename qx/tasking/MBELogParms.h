// The mailbox records with which the module reports failures to the daemon:
// a generic error-log entry (message 10), an entry with packed data
// (message 19), both of class 4, and the request to die after a kernel
// assertion (message 98, class 5).  The module fills them; the daemon reads
// them and must treat every field as untrusted (texts need not end in a NUL,
// lengths need not fit).
//
//   MBELogGenParms (560)       MBELogSpecParms (1088)     MBDaemonToDieParms (1600)
//   +0   header (44)           +0    header (44)          +0    header (44)
//   +44  flags                 +44   caller's pointer     +44   thread id
//   +48  file[36]              +48   error id             +48   file[512]
//   +84  line                  +52   tag                  +560  line
//   +88  retCode               +56   data length          +564  retCode
//   +92  reasonCode            +60   data[1024]           +568  reasonCode
//   +96  tag                   +1084 reply                +572  data[512]
//   +100 text[227]                                        +1084 expression[512]
//   +327 text2[229]                                       +1596 reply
//   +556 reply
//
// The module writes at most 32 characters of the file path and 226 of each
// text, always NUL-terminated; the fields are wider so that the next field
// starts where the daemon expects it.
#ifndef QX_TASKING_MBELOGPARMS_H
#define QX_TASKING_MBELOGPARMS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/tasking/MailboxState.h"

enum : uint32_t
{
  MB_ELOG_GEN = 10,
  MB_ELOG_SPEC = 19,
  MB_DAEMON_TO_DIE = 98,
};

// What the module puts in the message-10 record.
const int ELOG_FILE_CHARS = 32;
const int ELOG_TEXT_CHARS = 226;

struct MBELogGenParms
{
  MailboxHeader hdr;
  uint32_t flags;
  char fileName[36];
  int32_t line;
  int32_t retCode;
  int32_t reasonCode;
  uint32_t tag;
  char text[227];   // the data text
  char text2[229];  // the expression
  int32_t reply;
};
static_assert(sizeof(MBELogGenParms) == 560);
static_assert(offsetof(MBELogGenParms, flags) == 44);
static_assert(offsetof(MBELogGenParms, fileName) == 48);
static_assert(offsetof(MBELogGenParms, line) == 84);
static_assert(offsetof(MBELogGenParms, retCode) == 88);
static_assert(offsetof(MBELogGenParms, reasonCode) == 92);
static_assert(offsetof(MBELogGenParms, tag) == 96);
static_assert(offsetof(MBELogGenParms, text) == 100);
static_assert(offsetof(MBELogGenParms, text2) == 327);
static_assert(offsetof(MBELogGenParms, reply) == 556);

const int ELOG_SPEC_DATA_MAX = 1024;

// The width of a conversion in an error-log format ("%64s", "%156h"): its
// decimal digits, rounded up to a multiple of 4, 0 without digits.  A
// packed field of %s and %h is that many bytes.  *pP is moved past the
// digits.
inline int elogFieldWidth(const char **pP)
{
  int w = 0;
  const char *p = *pP;
  for (; *p >= '0' && *p <= '9'; p++)
    if (w < 100000)
      w = w * 10 + (*p - '0');
  *pP = p;
  return (w + 3) & ~3;
}

struct MBELogSpecParms
{
  MailboxHeader hdr;
  uint32_t callerP;  // not used by the daemon
  uint32_t errorId;
  uint32_t tag;
  int32_t dataLen;
  unsigned char data[ELOG_SPEC_DATA_MAX];
  int32_t reply;
};
static_assert(sizeof(MBELogSpecParms) == 1088);
static_assert(offsetof(MBELogSpecParms, errorId) == 48);
static_assert(offsetof(MBELogSpecParms, tag) == 52);
static_assert(offsetof(MBELogSpecParms, dataLen) == 56);
static_assert(offsetof(MBELogSpecParms, data) == 60);
static_assert(offsetof(MBELogSpecParms, reply) == 1084);

const int DAEMON_TO_DIE_TEXT = 512;

struct MBDaemonToDieParms
{
  MailboxHeader hdr;
  int32_t threadId;
  char file[DAEMON_TO_DIE_TEXT];
  int32_t line;
  int32_t retCode;
  int32_t reasonCode;
  char data[DAEMON_TO_DIE_TEXT];
  char expression[DAEMON_TO_DIE_TEXT];
  int32_t reply;
};
static_assert(sizeof(MBDaemonToDieParms) == 1600);
static_assert(offsetof(MBDaemonToDieParms, threadId) == 44);
static_assert(offsetof(MBDaemonToDieParms, file) == 48);
static_assert(offsetof(MBDaemonToDieParms, line) == 560);
static_assert(offsetof(MBDaemonToDieParms, retCode) == 564);
static_assert(offsetof(MBDaemonToDieParms, reasonCode) == 568);
static_assert(offsetof(MBDaemonToDieParms, data) == 572);
static_assert(offsetof(MBDaemonToDieParms, expression) == 1084);
static_assert(offsetof(MBDaemonToDieParms, reply) == 1596);

#endif
