// The registry of the daemon's child processes.  Every child that the
// daemon waits for is started through SCN, which records which thread
// started it, so that only that thread reaps it, and which keeps the
// daemon to SCN_TableSize such children at a time: a thread that finds the
// table full waits for a slot.  The pipe routines here run a shell command
// line as a registered child with its input, its output or both connected
// to the daemon, optionally under another user's credentials and with a
// cleaned environment.
//
// The command lines are run as given: callers build them from fixed
// program paths, never from a client's text.
#ifndef QX_TASKING_SIGCHILDNOTIFY_H
#define QX_TASKING_SIGCHILDNOTIFY_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/MBRemapParms.h"
#include "qx/tasking/synch.h"

// The credentials a child runs under (ext_cred_t): the user, the group
// and the supplementary groups (at most 32).

// Slot states: ready (free), invalid (the table is gone), or the bits below.
const int32_t SCN_STATE_READY = 1;
const int32_t SCN_STATE_INVALID = -128;
const int32_t SCN_STATE_TAKEN = 0x2;
const int32_t SCN_STATE_CHILD = 0x4;     // child process id recorded
const int32_t SCN_STATE_ROUTINE = 0x8;   // completion routine given
const int32_t SCN_STATE_WAITING = 0x10;  // a thread waits for the child
const int32_t SCN_STATE_DONE = 0x40;     // the child's status collected

// Wait reason of a thread that finds the table full.
const int SCNWaitForSlot = 18441;

typedef void (*SCNRoutine)(void *argP, int childPid, int status);

class SigChildNotify
{
 public:
  // One registered child.  Only the registering thread (pid) changes a
  // taken slot; everything is under the table mutex.
  struct Slot
  {
    int32_t state;
    int32_t pid;       // the registering thread's process id
    int32_t childPid;
    int32_t rc;        // the translated result
    int32_t status;    // the raw wait status
    const char *description;
    SCNRoutine rtnP;   // no caller gives one
    void *rtnArgP;
  };

  StaticThMutex tableMutex;
  int32_t SCN_TableSize;
  Slot *scnTableP;
  ThCond *clientCondP;  // nothing waits on it
  ThCond *tableCondP;   // threads waiting for a free slot

  int32_t nAdd;
  int32_t nSet;
  int32_t nCallbacks;
  int32_t nCancel;
  int32_t nRemove;
  int32_t nWait;
  int32_t nSignal;
  int32_t nCallbacksDone;
  int32_t nWaitForSignal;
  int32_t nSignalForWait;
  int32_t nWaitForSlot;
  int32_t nSigUnknown;

  constexpr SigChildNotify()
    : tableMutex(), SCN_TableSize(0), scnTableP(nullptr), clientCondP(nullptr),
      tableCondP(nullptr), nAdd(0), nSet(0), nCallbacks(0), nCancel(0), nRemove(0), nWait(0),
      nSignal(0), nCallbacksDone(0), nWaitForSignal(0), nSignalForWait(0), nWaitForSlot(0),
      nSigUnknown(0)
  {
  }
  // Every slot becomes invalid; the table and the condition variables are
  // freed and the mutex destroyed.
  ~SigChildNotify();
  SigChildNotify(const SigChildNotify &) = delete;
  SigChildNotify &operator=(const SigChildNotify &) = delete;

  // Builds SCN's table: once, before any child is started.
  static void classInit();

  // A registered child: 0 in the child (which must not use the registry),
  // -1 when the fork fails, else the child's process id.
  int fork(const char *description);
  // Waits for a child that this thread registered, stores its raw wait
  // status and frees the slot.  The child, or -1 (status -1) when unknown.
  int waitpid(int childPid, int *statusP);

  // A registered child running the command line; see pipeOpen.h.
  FILE *pipeOpen(const char *command, const char *mode, int *childPid);
  // Closes the stream (when given) and waits for the child with SIGHUP,
  // SIGINT and SIGQUIT ignored: the translated result (the exit code, 8
  // for the exit code of error 127, 4 when a signal ended it), -1 when
  // childPid is 0 or unknown.
  int pipeClose(FILE *stream, int childPid);
  // Both the command's output (*outputPP, read) and its input (*inputPP,
  // written) connected.  With environmentSize not 0, `environment` holds
  // NUL-terminated name=value entries and the child gets those that are
  // not insecure; with credentials it runs under them.
  [[nodiscard]] Errno dualPipeOpen(const char *command, FILE **outputPP, FILE **inputPP, int *childPid,
                     void *environment, int environmentSize, ext_cred_t *credentials);

  // The lower operations.  addClient returns holding the table mutex,
  // which setClient or cancelClient releases.
  int addClient(const char *description);
  void setClient(int slot, int childPid, SCNRoutine rtnP, void *argP);
  void cancelClient(int slot);
  int waitClient(int childPid, int *rcP, int *statusP);
  void waitClientThread(int slot);
  int removeClient(int childPid);
  void newSlot(int slot);
  void badSlot(int slot);
  void dump();

 private:
  // Under the table mutex: the calling thread's slot of the child, or -1.
  int findSlot(int childPid) const;
  void checkCaller(int slot) const;
};

extern SigChildNotify SCN;

// The entries of an environment block (NUL-terminated, size bytes in all)
// that isInsecureEnv keeps, in order, ending with null; the pointers point
// into the block.  Empty entries, and a last one without its NUL, are left
// out.  Null when out of memory.  The array is freed with delete[].
char **parseEnviron(char *block, int size);
// In a child: the supplementary groups, the group and the user.  False
// when any of them could not be set (the child must not go on).
bool setContextFromCred(ext_cred_t *credP);
// 1 for an entry that a child's given environment must not carry: one
// that chooses which programs and libraries run or how the shell starts.
int isInsecureEnv(const char *entry);

#endif
