// The log's self-test, run through the debug command "test log ...": three
// threads append every record shape the log supports to a two-replica
// log, a torn compound record kills the daemon, and a replay checks that
// the records come back whole and in a consistent order.
//
// The statics below belong to one command at a time: a second command
// while one runs is refused with E_BUSY.
#include "qx/log/TestLog.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/log/LogFile.h"
#include "qx/log/LogRecovery.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Thread.h"

namespace {

const ThreadName LogTestThread = 55;  // "Log test"

LogFile *TestLFP = nullptr;
int NIterations = 0;
int NToFinish = 0;
CompoundLogRecordKind lastCompType = SingleLogRec;
int lastCompP = 0;
int lastCompI = 0;
int commandRunning = 0;
int lastPass = 0;

// Pass 1 reads a torn group at the end of the log too: each pass starts
// outside any group.
void startPass(int pass)
{
  if (pass != lastPass)
  {
    lastPass = pass;
    lastCompType = SingleLogRec;
  }
}

const char usageText[] =
  "test log cmd args, where cmd and args can be:\n"
  "  help -or- ?              Print this text\n"
  "  create sg d s            Create a log file of size s on disk d of stripe\n"
  "                             group sg\n"
  "  write sg d1 s1 d2 s2 n   Do random write test of replicated log file on disks \n"
  "                             d1 and d2, sectors s1 and s2 in stripe group sg.\n"
  "                             Run the test for n iterations\n"
  "  compound sg d1 s1 d2 s2  Write compound log records; kills the daemon\n"
  "                             after writing two complete and one incomplete\n"
  "                             compound record\n"
  "  recover sg d1 s1 d2 s2   Recover from the replicated log file on disks \n"
  "                             d1 and d2, sectors s1 and s2 in stripe group sg\n"
  "  loop sg d1 s1 d2 s2 n    Do repeated write/recovery tests of replicated log file\n"
  "                             on disks d1 and d2, sectors s1 and s2 in stripe group\n"
  "                             sg. Run each write test for up to n iterations\n";

void checkOk(Errno err)
{
  LOGASSERT_TEXT(err == E_OK, "err == E_OK");
}

void sleepMs(int ms)
{
  (void)Thread::platform.sleepUsec(static_cast<uint64_t>(ms) * 1000);
}

void registerTestTypes()
{
  checkOk(LogConfig::registerLogRecordFormat(1, "248dr", RecoverTestLogRec, 0));
  checkOk(LogConfig::registerLogRecordFormat(2, "24v", RecoverTestVarLogRec, LRF_RES_REQUIRED));
  for (int t = 14; t <= 16; t++)
    checkOk(LogConfig::registerLogRecordFormat(t, "24", RecoverTestCompoundRec, LRF_RES_REQUIRED | LRF_COMPOUND));
}

// A word of the command: digits only for a number.
bool parseInt(const char *w, long long *vP)
{
  if (w == nullptr || *w == '\0')
    return false;
  char *end = nullptr;
  long long v = strtoll(w, &end, 10);
  if (*end != '\0')
    return false;
  *vP = v;
  return true;
}

// The replicated address of the two replicas' first blocks.
bool parseAddr(char **words, RepDiskAddr *addrP)
{
  long long d1, s1, d2, s2;
  if (!parseInt(words[0], &d1) || !parseInt(words[1], &s1) || !parseInt(words[2], &d2) || !parseInt(words[3], &s2))
    return false;
  if (d1 < 0 || d1 > 0xFFFF || d2 < 0 || d2 > 0xFFFF || s1 < 0 || s2 < 0)
    return false;
  addrP->setNULL();
  addrP->append(DiskAddr96(static_cast<uint32_t>(d1), static_cast<uint64_t>(s1)));
  addrP->append(DiskAddr96(static_cast<uint32_t>(d2), static_cast<uint64_t>(s2)));
  return true;
}

bool testLogIsSgLog = false;

// Opens the test log for appending; null TestLFP without memory.
Errno openTestLog(StripeGroup *sgP, RepDiskAddr &addr)
{
  registerTestTypes();
  TestLFP = new LogFile();
  if (TestLFP == nullptr)
    return E_NOMEM;
  Errno err = TestLFP->openForAppend(sgP, 0, addr, 3, 4096);
  dprintf("RC from openForAppend = %d\n", err);
  // Write-behind of full buffers runs on the stripe group's exception
  // thread for the stripe group's log: the test log is that log meanwhile.
  if (err == E_OK && sgP->logFileP.isNull())
  {
    sgP->logFileP = TestLFP;
    testLogIsSgLog = true;
  }
  return err;
}

void closeTestLog(StripeGroup *sgP)
{
  sgP->waitExceptionsIdle();
  if (testLogIsSgLog)
    sgP->logFileP = nullptr;
  testLogIsSgLog = false;
  delete TestLFP;
  TestLFP = nullptr;
}

}  // namespace

// ---- Writers

void LogWriteTestThreadBody(void *arg)
{
  int p = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  int64_t remembered = 0, lastLsn = 0;
  static const int varLen[5] = {1001, 200, 120, 60, 30};
  for (int i = 0; i < NIterations; i++)
  {
    int r = static_cast<int>(random() % 10);
    if (r == 0)
      sleepMs(50);
    else if (r == 1)
      remembered = lastLsn;
    else if (r == 2)
    {
      if (remembered != 0)
        checkOk(TestLFP->force(remembered));
    }
    else if (r == 3)
    {
      int64_t v64 = (static_cast<int64_t>(2047) << 32) | 0xFFFFF000LL;
      DiskAddr96 da(7, 44);
      RepDiskAddr rda;
      rda.append(DiskAddr96(7, 42));
      rda.append(DiskAddr96(7, 43));
      checkOk(TestLFP->append(1, SingleLogRec, 0, 0, &lastLsn, "248dr", p, i, static_cast<long long>(v64), &da,
                              &rda));
    }
    else if (r == 4)
    {
      checkOk(TestLFP->reserve(14, -1, 1));
      checkOk(TestLFP->reserve(15, -1, 1));
      checkOk(TestLFP->reserve(16, -1, 1));
      checkOk(TestLFP->append(14, BeginCompoundRec, 0, 0, &lastLsn, "24", p, i));
      sleepMs(50);
      checkOk(TestLFP->append(15, ContCompoundRec, 0, 0, &lastLsn, "24", p, i));
      sleepMs(50);
      checkOk(TestLFP->append(16, EndCompoundRec, 0, 0, &lastLsn, "24", p, i));
    }
    else
    {
      int len = varLen[r - 5];
      char data[1002];
      memset(data, r, static_cast<size_t>(len));
      char head[32];
      int n = snprintf(head, sizeof head, "Var data len %4d:", len);
      memcpy(data, head, static_cast<size_t>(n));
      checkOk(TestLFP->reserve(2, (len + 1) & ~1, 1));
      checkOk(TestLFP->append(2, SingleLogRec, 0, (len + 1) & ~1, &lastLsn, "24v", p, i, len, data));
    }
  }
  __atomic_sub_fetch(&NToFinish, 1, __ATOMIC_ACQ_REL);
}

Errno TestLogWrites(StripeGroup *sgP, RepDiskAddr &addr)
{
  Errno err = openTestLog(sgP, addr);
  if (TestLFP == nullptr)
    return err;
  if (err == E_OK)
  {
    for (int p = 1; p <= 3; p++)
    {
      __atomic_add_fetch(&NToFinish, 1, __ATOMIC_ACQ_REL);
      if (newThread(LogTestThread, LogWriteTestThreadBody, reinterpret_cast<void *>(static_cast<intptr_t>(p))) ==
          nullptr)
        __atomic_sub_fetch(&NToFinish, 1, __ATOMIC_ACQ_REL);
    }
    // On a file system with a log of its own the exception thread writes
    // that one behind, not this one: its full buffers are written here
    // while the writers run, or a force waiting for them never ends.
    while (__atomic_load_n(&NToFinish, __ATOMIC_ACQUIRE) != 0)
    {
      if (!testLogIsSgLog)
        TestLFP->writebehind();
      sleepMs(testLogIsSgLog ? 2000 : 50);
    }
  }
  closeTestLog(sgP);
  return err;
}

Errno TestCompoundLogWrites(StripeGroup *sgP, RepDiskAddr &addr)
{
  Errno err = openTestLog(sgP, addr);
  if (TestLFP == nullptr)
    return err;
  if (err == E_OK)
  {
    for (int i = 0; i < 3; i++)
    {
      int64_t lsn = 0;
      checkOk(TestLFP->reserve(14, -1, 1));
      checkOk(TestLFP->reserve(15, -1, 1));
      checkOk(TestLFP->reserve(16, -1, 1));
      // Every record of a group carries the same p: replay checks that the
      // continue and end records belong to the group the begin record opened.
      checkOk(TestLFP->append(14, BeginCompoundRec, 0, 0, &lsn, "24", 1, i));
      checkOk(TestLFP->append(15, ContCompoundRec, 0, 0, &lsn, "24", 1, i));
      if (i == 2)
      {
        int64_t last = TestLFP->getLastLsn();
        if (last != 0)
          checkOk(TestLFP->force(last));
        LOGASSERT_TEXT(false, "!\"Deliberate abort in TestCompoundLogWrites\"");
      }
      checkOk(TestLFP->append(16, EndCompoundRec, 0, 0, &lsn, "24", 1, i));
    }
  }
  closeTestLog(sgP);
  return err;
}

Errno TestLogRecovery(StripeGroup *sgP, RepDiskAddr &addr)
{
  registerTestTypes();
  lastCompType = SingleLogRec;
  lastPass = 0;
  auto *recP = new LogRecovery(sgP, nullptr);
  if (recP == nullptr)
    return E_NOMEM;
  unsigned needs = 0;
  Errno err = recP->open(0, &addr, &needs);
  if (err == E_OK && needs != 0)
  {
    err = recP->recover(4);
    if (err == E_OK)
      err = recP->logFileP->markAvailable(LogFile::lfRecovering);
  }
  dprintf("RC from recovery = %d\n", err);
  delete recP;
  return err;
}

// ---- Replay checks

Errno RecoverTestLogRec(StripeGroup *, LogRecovery *, LogFile *lfP, LogRecordType type, int64_t, int pass,
                        int *eofP)
{
  startPass(pass);
  LOGASSERT_TEXT(lastCompType == SingleLogRec || lastCompType == EndCompoundRec,
                 "lastCompType == SingleLogRec || lastCompType == EndCompoundRec");
  int16_t p = 0;
  int32_t i = 0;
  int64_t v = 0;
  DiskAddr96 da;
  RepDiskAddr rda;
  Errno err = lfP->getNextRecord(type, eofP, "248dr", &p, &i, &v, &da, &rda);
  if (err != E_OK || *eofP)
    return err;
  lastCompType = SingleLogRec;
  return E_OK;
}

Errno RecoverTestVarLogRec(StripeGroup *, LogRecovery *, LogFile *lfP, LogRecordType type, int64_t, int pass,
                           int *eofP)
{
  startPass(pass);
  LOGASSERT_TEXT(lastCompType == SingleLogRec || lastCompType == EndCompoundRec,
                 "lastCompType == SingleLogRec || lastCompType == EndCompoundRec");
  int16_t p = 0;
  int32_t i = 0;
  uint16_t len = 0;
  char data[1024];
  Errno err = lfP->getNextRecord(type, eofP, "24v", &p, &i, &len, data, static_cast<int>(sizeof data));
  if (err != E_OK || *eofP)
    return err;
  lastCompType = SingleLogRec;
  return E_OK;
}

Errno RecoverTestCompoundRec(StripeGroup *, LogRecovery *, LogFile *lfP, LogRecordType type, int64_t, int pass,
                             int *eofP)
{
  startPass(pass);
  int16_t p = 0;
  int32_t i = 0;
  Errno err = lfP->getNextRecord(type, eofP, "24", &p, &i);
  if (err != E_OK || *eofP)
    return err;
  switch (type)
  {
    case 14:
      LOGASSERT_TEXT(lastCompType == SingleLogRec || lastCompType == EndCompoundRec,
                     "lastCompType==SingleLogRec || lastCompType==EndCompoundRec");
      lastCompP = p;
      lastCompI = i;
      lastCompType = BeginCompoundRec;
      break;
    case 15:
      LOGASSERT_TEXT(lastCompType == BeginCompoundRec, "lastCompType == BeginCompoundRec");
      LOGASSERT_TEXT(lastCompP == p, "lastCompP == p");
      LOGASSERT_TEXT(lastCompI == i, "lastCompI == i");
      lastCompType = ContCompoundRec;
      break;
    case 16:
      LOGASSERT_TEXT(lastCompType == ContCompoundRec, "lastCompType == ContCompoundRec");
      LOGASSERT_TEXT(lastCompP == p, "lastCompP == p");
      LOGASSERT_TEXT(lastCompI == i, "lastCompI == i");
      lastCompType = EndCompoundRec;
      break;
    default:
      LOGASSERT_TEXT(false, "!\"invalid recType in RecoverTestCompoundRec\"");
  }
  return E_OK;
}

// ---- The command

namespace {

const TestLogCalls tableCalls = {
  [](const char *name, StripeGroup **sgPP) { return StripeGroupCfg::useStripeGroupByName(sgPP, name, 0, nullptr, -1); },
  [](StripeGroup *sgP) { sgP->EndUse(); },
  // A program without the file layer makes no log files.
  [](StripeGroup *, int, TestLogFile *) { return KovaErrno(ENOSYS); },
};

}  // namespace

TestLogCalls testLogCalls = tableCalls;

void resetTestLogCalls()
{
  testLogCalls = tableCalls;
}

Errno TestLog(const char *text)
{
  if (__atomic_exchange_n(&commandRunning, 1, __ATOMIC_ACQ_REL) != 0)
  {
    dprintf("Another test log command is running\n");
    return E_BUSY;
  }
  char buf[256];
  snprintf(buf, sizeof buf, "%s", text == nullptr ? "" : text);
  char *words[8] = {};
  int n = 0;
  char *save = nullptr;
  for (char *w = strtok_r(buf, " \t\n", &save); w != nullptr && n < 8; w = strtok_r(nullptr, " \t\n", &save))
    words[n++] = w;
  const char *cmd = n > 0 ? words[0] : "";
  Errno result = E_OK;
  bool usage = false;
  StripeGroup *sgP = nullptr;
  bool needsSg = strcmp(cmd, "create") == 0 || strcmp(cmd, "write") == 0 || strcmp(cmd, "compound") == 0 ||
                 strcmp(cmd, "recover") == 0 || strcmp(cmd, "loop") == 0;
  RepDiskAddr addr;
  long long count = 0;
  long long d = 0, sz = 0;
  if (needsSg)
  {
    // Every word is checked before anything runs: a malformed command, a
    // missing count or a loop count of 0 gets the usage.
    int want = strcmp(cmd, "create") == 0 ? 4 : (strcmp(cmd, "write") == 0 || strcmp(cmd, "loop") == 0) ? 7 : 6;
    if (n != want)
      usage = true;
    else if (strcmp(cmd, "create") == 0)
      usage = !parseInt(words[2], &d) || !parseInt(words[3], &sz) || d < 0 || d > 0xFFFF || sz <= 0;
    else if (!parseAddr(words + 2, &addr))
      usage = true;
    else if (n == 7 && (!parseInt(words[6], &count) || count < 0 || count > 0x7FFFFFFF ||
                        (strcmp(cmd, "loop") == 0 && count == 0)))
      usage = true;
    if (!usage)
    {
      if (testLogCalls.useStripeGroup(words[1], &sgP) != E_OK || sgP == nullptr)
      {
        sgP = nullptr;
        dprintf("Unknown stripe group %s\n", words[1]);
        result = E_NOENT;
        needsSg = false;
      }
    }
  }

  if (strcmp(cmd, "help") == 0 || strcmp(cmd, "?") == 0 || usage)
  {
    dprintf("%s", usageText);
    result = usage ? E_INVAL : E_OK;
  }
  else if (!needsSg)
  {
    if (result == E_OK)
    {
      dprintf("Unknown test log command\n");
      result = E_INVAL;
    }
  }
  else if (strcmp(cmd, "create") == 0)
  {
    TestLogFile made;
    made.bytes = sz;
    result = testLogCalls.createLogFile(sgP, static_cast<int>(d), &made);
    if (result != E_OK)
      made = TestLogFile{};
    dprintf("Create return: err %d genNum 0x%X da %d:%lld inodeNum %d nSectors %d\n", result, made.genNum,
            static_cast<int>(made.da.getDiskNum()), static_cast<long long>(made.da.getSector()), made.inodeNum,
            made.nDataSectors);
  }
  else if (strcmp(cmd, "write") == 0)
  {
    NIterations = static_cast<int>(count);
    result = TestLogWrites(sgP, addr);
    dprintf("Log write test done\n");
  }
  else if (strcmp(cmd, "compound") == 0)
  {
    result = TestCompoundLogWrites(sgP, addr);
    dprintf("Log write test done\n");
  }
  else if (strcmp(cmd, "recover") == 0)
  {
    result = TestLogRecovery(sgP, addr);
    dprintf("Log recovery test done\n");
  }
  else
  {
    for (int cycle = 0; cycle < 10; cycle++)
    {
      NIterations = static_cast<int>(random() % count);
      dprintf("Testing log write/recovery with %d write iterations:\n", NIterations);
      result = TestLogWrites(sgP, addr);
      if (result != E_OK)
      {
        dprintf("Error %d from TestLogWrites\n", result);
        break;
      }
      result = TestLogRecovery(sgP, addr);
      if (result != E_OK)
      {
        dprintf("Error %d from TestLogRecovery\n", result);
        break;
      }
    }
    dprintf("Log write/recover loop test done\n");
  }
  if (sgP != nullptr)
    testLogCalls.endUse(sgP);
  __atomic_store_n(&commandRunning, 0, __ATOMIC_RELEASE);
  return result;
}
