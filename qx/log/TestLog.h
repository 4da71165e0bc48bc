// The log's self-test, reached through the debug command "test log ...".
#ifndef QX_LOG_TESTLOG_H
#define QX_LOG_TESTLOG_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/log/LogFile.h"

class StripeGroup;

// A log file "create" made: bytes asked for (then the usable ones), its
// generation and inode numbers, its first block and its data sectors.
struct TestLogFile
{
  int64_t bytes = 0;
  uint32_t genNum = 0;
  int32_t inodeNum = 0;
  DiskAddr96 da{0, 0};
  int nDataSectors = 0;
};

// How a command finds the file system it names and lets it go again (a
// use of the stripe group table's entry of that name, ended once the
// command is done), and how "create" makes a log file: `LogFile::create`,
// which the file layer puts in (LogFile::registerCalls); "not supported"
// in a program without it.  Tests replace them.
struct TestLogCalls
{
  Errno (*useStripeGroup)(const char *name, StripeGroup **sgPP);
  void (*endUse)(StripeGroup *sgP);
  Errno (*createLogFile)(StripeGroup *sgP, int diskIndex, TestLogFile *fileP);
};
extern TestLogCalls testLogCalls;
// Puts the table's own calls back.
void resetTestLogCalls();

// Parses and runs one command (the text after "log "); output on the debug
// output.  E_BUSY while another command runs.
Errno TestLog(const char *text);

Errno TestLogWrites(StripeGroup *sgP, RepDiskAddr &addr);
Errno TestCompoundLogWrites(StripeGroup *sgP, RepDiskAddr &addr);
Errno TestLogRecovery(StripeGroup *sgP, RepDiskAddr &addr);
void LogWriteTestThreadBody(void *arg);

Errno RecoverTestLogRec(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, LogRecordType type, int64_t lsn, int pass,
                        int *eofP);
Errno RecoverTestVarLogRec(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, LogRecordType type, int64_t lsn,
                           int pass, int *eofP);
Errno RecoverTestCompoundRec(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, LogRecordType type, int64_t lsn,
                             int pass, int *eofP);

#endif
