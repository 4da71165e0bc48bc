// The process-wide state of one qxmigrate run: the options record, the
// fatal status, the interrupt flag, and the thread creation every thread
// of the program goes through.
#ifndef QX_UTIL_MIGRATE_MIGRUNTIME_H
#define QX_UTIL_MIGRATE_MIGRUNTIME_H

#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>

// Debug flags of -d.
enum : int
{
  kDbgTrace = 0x001,
  kDbgTiming = 0x002,
  kDbgThreadStats = 0x004,
  kDbgInMemory = 0x008,
  kDbgOnePass = 0x010,
  kDbgKeepFiles = 0x020,
  kDbgListSimple = 0x040,
  kDbgListFind = 0x080,
  kDbgDisplay = 0x100,
  kDbgSkipFcntl = 0x200,
  kDbgHelpersOnly = 0x400,
  kDbgPause = 0x800,
};

// Verbosity bits of -L.
enum : int
{
  kVerbStats = 0x01,
  kVerbFiles = 0x02,
  kVerbDecisions = 0x04,
  kVerbExcluded = 0x08,
  kVerbAttributes = 0x10,
  kVerbNoRule = 0x20,
  kVerbVanished = 0x40,
};

struct MigOptions
{
  long clockTicks = 100;
  int threads = 24;
  int verbosityLevel = 1;
  int debugFlags = 0;
  bool threadStats = false;
  bool trace = false;
  bool timing = false;
  bool keepWorkFiles = false;
  bool display = false;
  bool skipFcntl = false;
  int verbosity = 1;
};

// The one options record.
MigOptions &migOptions();
// The verbosity bits of a -L level (the bits accumulate).
int verbosityBitsFor(int level);
// Sets the switches the debug flags carry.
void applyDebugFlags(MigOptions &o, int flags);

// `setFatalStatus` stores the code as fatal status and returns it;
// `chk_fatal` ends the process with the fatal status when one is set (a
// stale handle, 116, sets it first), else returns the code.
int setFatalStatus(int code);
int fatalStatus();
int chk_fatal(int code);

// Set by the SIGINT handler, nothing more: the process ends with 2 from
// the main thread, where the clean-up list may be locked safely.
extern volatile sig_atomic_t gMigInterrupted;
void onInterrupt(int sig);
// Ends the process with 2 when an interrupt came.  Called by the main
// thread between steps and by the threads' loops (which only stop).
void exitIfInterrupted();
inline bool migInterrupted()
{
  return gMigInterrupted != 0;
}

// pthread_create with every signal blocked in the new thread, so that only
// the main thread receives SIGINT.
int createThreadBlocked(pthread_t *t, const pthread_attr_t *attr, void *(*routine)(void *), void *arg);

// The mutex calls of the program: a failure is reported (messages 175,
// 176) and the caller goes on.
void migLock(pthread_mutex_t *m);
void migUnlock(pthread_mutex_t *m);

#endif
