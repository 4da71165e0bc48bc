#include "qx/tasking/SigChildNotify.h"

#include <fcntl.h>
#include <grp.h>
#include <initializer_list>
#include <new>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qx/classes/basic/ErrnoHost.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/SigActionSerialize.h"
#include "qx/tasking/pipeOpen.h"

SigChildNotify SCN;

namespace {

// "SigChildNotify class mutex", "SigChildNotify client condvar" and
// "SigChildNotify Table condvar".
const MutexName SCNTableMutexName = 21;
const CondvarName SCNClientCondName = 82;
const CondvarName SCNTableCondName = 110;
const int SCNSlots = 8;

// Translated results of a child.
const int SCNKilledBySignal = 4;
const int SCNNoShell = 8;

const char *const insecureEnvPrefixes[] = {"IFS",      "PWD",       "ENV",      "PATH", "LIBPATH",
                                           "LD_",      "ELF_LD_",   "AOUT_LD_", "_RLD_"};

// On this platform every thread has a process id of its own.
int callerPid()
{
  return gettid();
}

int scnFork(const char *description)
{
  return SCN.fork(description);
}

void scnReap(int childPid)
{
  int status;
  SCN.waitpid(childPid, &status);
}

const PipeForker scnForker = {scnFork, scnReap};

}  // namespace

// ---- The table

void SigChildNotify::classInit()
{
  SigChildNotify &s = SCN;
  LOGASSERT(s.scnTableP == nullptr);
  s.tableMutex.init(SCNTableMutexName);
  s.SCN_TableSize = SCNSlots;
  s.scnTableP = new (std::nothrow) Slot[SCNSlots];
  s.clientCondP = new (std::nothrow) ThCond(&s.tableMutex, SCNClientCondName);
  s.tableCondP = new (std::nothrow) ThCond(&s.tableMutex, SCNTableCondName);
  LOGASSERT(s.scnTableP != nullptr && s.clientCondP != nullptr && s.tableCondP != nullptr);
  for (int i = 0; i < SCNSlots; i++)
  {
    s.scnTableP[i].state = 0;
    s.newSlot(i);
  }
}

SigChildNotify::~SigChildNotify()
{
  if (scnTableP == nullptr)
    return;
  for (int i = 0; i < SCN_TableSize; i++)
    badSlot(i);
  delete clientCondP;
  delete tableCondP;
  delete[] scnTableP;
  clientCondP = tableCondP = nullptr;
  scnTableP = nullptr;
}

void SigChildNotify::newSlot(int slot)
{
  Slot &s = scnTableP[slot];
  LOGASSERT_TEXT((s.state & SCN_STATE_WAITING) == 0, "(scnTableP[slot].state & 0x00000010) == 0");
  s.state = SCN_STATE_READY;
  s.pid = 0;
  s.childPid = -1;
  s.rc = 0;
  s.status = 0;
  s.description = nullptr;
  s.rtnP = nullptr;
  s.rtnArgP = nullptr;
}

void SigChildNotify::badSlot(int slot)
{
  Slot &s = scnTableP[slot];
  s.state = SCN_STATE_INVALID;
  s.pid = 0;
  s.childPid = -1;
  s.rc = -1;
  s.status = -1;
  s.description = nullptr;
  s.rtnP = nullptr;
  s.rtnArgP = nullptr;
}

int SigChildNotify::findSlot(int childPid) const
{
  int me = callerPid();
  for (int i = 0; i < SCN_TableSize; i++)
  {
    const Slot &s = scnTableP[i];
    if (s.state != SCN_STATE_READY && s.state != SCN_STATE_INVALID &&
        (s.state & SCN_STATE_CHILD) != 0 && s.pid == me && s.childPid == childPid)
      return i;
  }
  return -1;
}

void SigChildNotify::checkCaller(int slot) const
{
  LOGASSERT(tableMutex.isLockedByCaller());
  LOGASSERT_TEXT((slot >= 0) && (slot < SCN_TableSize), "(slot >= 0) && (slot < SCN_TableSize)");
  int pid = callerPid();
  LOGASSERT_TEXT(scnTableP[slot].pid == pid, "scnTableP[slot].pid == pid");
}

// ---- Registration

int SigChildNotify::addClient(const char *description)
{
  tableMutex.acquire();
  for (;;)
  {
    for (int i = 0; i < SCN_TableSize; i++)
    {
      Slot &s = scnTableP[i];
      if (s.state != SCN_STATE_READY)
        continue;
      s.state |= SCN_STATE_TAKEN;
      s.childPid = -1;
      s.pid = callerPid();
      s.description = description;
      nAdd++;
      return i;
    }
    nWaitForSlot++;
    tableCondP->wait(SCNWaitForSlot, "waiting for slot");
  }
}

void SigChildNotify::setClient(int slot, int childPid, SCNRoutine rtnP, void *argP)
{
  checkCaller(slot);
  Slot &s = scnTableP[slot];
  s.childPid = childPid;
  s.rtnP = rtnP;
  s.rtnArgP = argP;
  s.state |= SCN_STATE_CHILD;
  if (rtnP != nullptr)
    s.state |= SCN_STATE_ROUTINE;
  nSet++;
  tableMutex.release();
}

void SigChildNotify::cancelClient(int slot)
{
  checkCaller(slot);
  newSlot(slot);
  tableCondP->signal();
  nCancel++;
  tableMutex.release();
}

int SigChildNotify::fork(const char *description)
{
  // The table mutex is held across the fork: the child inherits it held
  // and never touches the table.
  int slot = addClient(description);
  int child = ::fork();
  if (child == 0)
    return 0;
  if (child < 0)
  {
    int err = errno;
    cancelClient(slot);
    errno = err;
    return -1;
  }
  setClient(slot, child, nullptr, nullptr);
  return child;
}

// ---- Waiting

void SigChildNotify::waitClientThread(int slot)
{
  Slot &s = scnTableP[slot];
  LOGASSERT_TEXT(s.state & SCN_STATE_CHILD, "scnTableP[slot].state & 0x00000004");
  LOGASSERT_TEXT(s.rtnP == nullptr, "scnTableP[slot].rtnP == __null");
  LOGASSERT_RC((s.state & (SCN_STATE_WAITING | SCN_STATE_DONE)) == 0, s.state, s.childPid);
  s.state |= SCN_STATE_WAITING;
  int child = s.childPid;
  tableMutex.release();

  int status = 0;
  int reaped = pipeWaitChild(child, &status);
  LOGASSERT_RC(reaped > 0, reaped, errno);
  int rc;
  if (WIFSIGNALED(status))
    rc = SCNKilledBySignal;
  else
  {
    rc = WEXITSTATUS(status);
    if (rc == KovaToSystemErrno(127))
      rc = SCNNoShell;
  }

  tableMutex.acquire();
  s.state |= SCN_STATE_DONE;
  s.state &= ~SCN_STATE_WAITING;
  if (reaped == s.childPid)
  {
    s.rc = rc;
    s.status = status;
  }
  else
  {
    s.rc = -1;
    s.status = -1;
  }
}

int SigChildNotify::waitClient(int childPid, int *rcP, int *statusP)
{
  tableMutex.acquire();
  int slot = findSlot(childPid);
  if (slot < 0)
  {
    tableMutex.release();
    return -1;
  }
  nWait++;
  waitClientThread(slot);
  *rcP = scnTableP[slot].rc;
  *statusP = scnTableP[slot].status;
  tableMutex.release();
  return slot;
}

int SigChildNotify::removeClient(int childPid)
{
  tableMutex.acquire();
  int slot = findSlot(childPid);
  if (slot >= 0)
  {
    LOGASSERT_TEXT(scnTableP[slot].state & SCN_STATE_DONE, "scnTableP[i].state & 0x00000040");
    newSlot(slot);
    tableCondP->signal();
    nRemove++;
  }
  tableMutex.release();
  return slot;
}

int SigChildNotify::waitpid(int childPid, int *statusP)
{
  int rc, status;
  if (waitClient(childPid, &rc, &status) < 0)
  {
    *statusP = -1;
    return -1;
  }
  int slot = removeClient(childPid);
  LOGASSERT_RC(slot >= 0, slot, childPid);
  *statusP = status;
  return childPid;
}

// ---- Pipes

FILE *SigChildNotify::pipeOpen(const char *command, const char *mode, int *childPid)
{
  return pipeOpenWith(scnForker, command, mode, childPid);
}

int SigChildNotify::pipeClose(FILE *stream, int childPid)
{
  if (stream != nullptr)
    fclose(stream);
  if (childPid == 0)
    return -1;
  int rc = -1;
  int status;
  SigActionSerialize_Save();
  if (waitClient(childPid, &rc, &status) >= 0)
  {
    int slot = removeClient(childPid);
    LOGASSERT_RC(slot >= 0, slot, childPid);
  }
  else
    rc = -1;
  SigActionSerialize_Restore();
  return rc;
}

Errno SigChildNotify::dualPipeOpen(const char *command, FILE **outputPP, FILE **inputPP,
                                   int *childPid, void *environment, int environmentSize,
                                   ext_cred_t *credentials)
{
  ext_cred_t cred;
  if (credentials != nullptr)
    cred = *credentials;

  char *envCopy = nullptr;
  char **envP = nullptr;
  if (environmentSize != 0)
  {
    if (environmentSize < 0 || environment == nullptr)
      return E_INVAL;
    // One NUL more, so that the last entry ends inside the copy.
    envCopy = new (std::nothrow) char[environmentSize + 1];
    if (envCopy == nullptr)
      return E_NOMEM;
    memcpy(envCopy, environment, environmentSize);
    envCopy[environmentSize] = '\0';
    envP = parseEnviron(envCopy, environmentSize + 1);
    if (envP == nullptr)
    {
      delete[] envCopy;
      return E_NOMEM;
    }
  }

  // A carries the command's output to the daemon, B the daemon's input to
  // the command.  All ends close at exec (see pipeOpenWith).
  Errno err = E_OK;
  int a[2] = {-1, -1};
  int b[2] = {-1, -1};
  if (pipe2(a, O_CLOEXEC) != 0 || pipe2(b, O_CLOEXEC) != 0)
  {
    err = cxiErrno();
    for (int fd : {a[0], a[1], b[0], b[1]})
      if (fd >= 0)
        close(fd);
  }
  else
  {
    int pid = fork(command);
    if (pid == 0)
    {
      sigset_t empty;
      sigemptyset(&empty);
      sigprocmask(SIG_SETMASK, &empty, nullptr);
      if (!pipeChildStdio(b[0], a[1]))
        _exit(1);
      close(a[0]);
      close(b[1]);
      // Never run the command under the daemon's own identity when the
      // given one cannot be taken.
      if (credentials != nullptr && !setContextFromCred(&cred))
        _exit(1);
      pipeRunShell(command, envP);
    }
    if (pid < 0)
    {
      err = cxiErrno();
      close(a[0]);
      close(b[1]);
    }
    else
    {
      *childPid = pid;
      FILE *outP = fdopen(a[0], "r");
      if (outP == nullptr)
      {
        err = cxiErrno();
        close(a[0]);
      }
      FILE *inP = fdopen(b[1], "w");
      if (inP == nullptr)
      {
        if (err == E_OK)
          err = cxiErrno();
        close(b[1]);
      }
      if (err == E_OK)
      {
        *outputPP = outP;
        *inputPP = inP;
      }
      else
      {
        // No streams to close for the caller: end the child's pipes and
        // reap it here, so that its slot is not lost.
        if (outP != nullptr)
          fclose(outP);
        if (inP != nullptr)
          fclose(inP);
        int status;
        waitpid(pid, &status);
        *childPid = 0;
      }
    }
    close(a[1]);
    close(b[0]);
  }

  delete[] envP;
  delete[] envCopy;
  return err;
}

// ---- Dump

void SigChildNotify::dump()
{
  auto addr = [](const void *p) { return reinterpret_cast<unsigned long>(p); };
  dprintf("\n    SigChildNotify: 0x%lX TableP 0x%lX maxClients %d\n", addr(this),
          addr(scnTableP), SCN_TableSize);
  dprintf("      clientCondP 0x%lX waiters %d tableCondP 0x%lX waiters %d\n",
          addr(clientCondP), clientCondP != nullptr ? clientCondP->waitCount : 0,
          addr(tableCondP), tableCondP != nullptr ? tableCondP->waitCount : 0);
  dprintf("      add %d cancel %d set %d wait %d signal %d remove %d\n", nAdd, nCancel, nSet,
          nWait, nSignal, nRemove);
  dprintf("      callbacks (%d/%d) wait4slot %d wait4sig %d sig4wait %d sigUnknown %d\n",
          nCallbacks, nCallbacksDone, nWaitForSlot, nWaitForSignal, nSignalForWait,
          nSigUnknown);
  for (int i = 0; i < SCN_TableSize; i++)
  {
    const Slot &s = scnTableP[i];
    if (s.state == SCN_STATE_READY)
      continue;
    dprintf("      [%d]: state 0x%X pid %d child %d rc %d rtnP 0x%lX\n", i, s.state, s.pid,
            s.childPid, s.rc, reinterpret_cast<unsigned long>(s.rtnP));
    dprintf("           %s\n", s.description != nullptr ? s.description : "(unknown)");
  }
}

// ---- Children's environment and credentials

int isInsecureEnv(const char *entry)
{
  for (const char *prefix : insecureEnvPrefixes)
    if (strncmp(entry, prefix, strlen(prefix)) == 0)
      return 1;
  return 0;
}

char **parseEnviron(char *block, int size)
{
  int entries = 0;
  for (int i = 0; i < size; i++)
    if (block[i] == '\0')
      entries++;
  char **envP = new (std::nothrow) char *[entries + 1];
  if (envP == nullptr)
    return nullptr;
  int n = 0;
  char *endP = block + size;
  for (char *p = block; p < endP;)
  {
    // An entry not ended inside the block is not taken: it would run past it.
    char *nulP = static_cast<char *>(memchr(p, '\0', endP - p));
    if (nulP == nullptr)
      break;
    if (nulP != p && !isInsecureEnv(p))
      envP[n++] = p;
    p = nulP + 1;
  }
  envP[n] = nullptr;
  return envP;
}

bool setContextFromCred(ext_cred_t *credP)
{
  if (credP->ngroups > EXT_CRED_MAX_GROUPS)
    return false;
  static_assert(sizeof(gid_t) == sizeof(credP->groups[0]));
  if (setgroups(credP->ngroups, reinterpret_cast<const gid_t *>(credP->groups)) != 0)
    return false;
  if (setgid(credP->gid) != 0)
    return false;
  return setuid(credP->uid) == 0;
}
