// The execution of the chosen decisions by a fixed group of threads, in
// the master over the chosen list and in a helper over the records its
// master sends.  Every thread takes the next record from one shared,
// locked reader (the `ExecutionContext`), executes it through its own
// writer and reports the outcome to whoever hands out the work.
#ifndef QX_UTIL_MIGRATE_EXECUTION_H
#define QX_UTIL_MIGRATE_EXECUTION_H

#include <pthread.h>
#include <stdint.h>

#include <vector>

#include "qx/util/migrate/FileIdentity.h"
#include "qx/util/migrate/Inode2Name.h"
#include "qx/util/migrate/PDRWriter.h"
#include "qx/util/migrate/PDRWriterXHelper.h"

class ExecutionContext
{
 public:
  explicit ExecutionContext(PDRReader &reader);
  ~ExecutionContext();
  ExecutionContext(const ExecutionContext &) = delete;
  ExecutionContext &operator=(const ExecutionContext &) = delete;

  // The next record, or the end state (42 at the end, else the first read
  // error) for every caller after the first failure.
  int readNext(PdrRecord &r);
  // Under the mutex.
  void countFailed(uint64_t n = 1);
  bool ended();
  uint64_t recordsRead();
  uint64_t recordsFailed();

  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;

 private:
  PDRReader &reader;
  int endState = 0;
};

// Carries out decisions: migrates or deletes the file.
class PDRWriterExec : public PDRWriterXHelper
{
 public:
  PDRWriterExec(const char *root, Inode2NameDBReader *names, bool moveData)
    : PDRWriterXHelper(root, names), moveData(moveData), identity(root)
  {
  }
  const char *type() const override { return "PDRWriterExec"; }
  int write(const PdrRecord &r) override;
  void close() override {}

 private:
  bool moveData;
  FileIdentity identity;
};

// The per-record report of an execution thread: outcome 0 none yet, 1
// success, -1 failure.  The base reports nothing.
class pdrRequestReport
{
 public:
  virtual ~pdrRequestReport() {}
  virtual int report(int) { return 0; }
};

class Threads
{
 public:
  explicit Threads(int n) : count(n > 0 ? n : 1), ids(static_cast<size_t>(count) + 1) {}
  virtual ~Threads() {}
  virtual void threadBody() = 0;
  // Creates threads 1..n (every signal blocked); a creation failure ends
  // the process.  The caller does not run threadBody itself.
  void startAll();
  void joinAll();

 protected:
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  int count;
  std::vector<pthread_t> ids;
};

class pdrExecuteMulti : public Threads
{
 public:
  pdrExecuteMulti(int n, const char *root, ExecutionContext &ctx, Inode2NameDBReader *names, bool moveData,
                  pdrRequestReport *report, bool execute)
    : Threads(n), root(root), ctx(ctx), names(names), moveData(moveData), report(report), execute(execute)
  {
  }
  void threadBody() override;
  uint64_t total() const { return handled; }

 private:
  const char *root;
  ExecutionContext &ctx;
  Inode2NameDBReader *names;
  bool moveData;
  pdrRequestReport *report;
  bool execute;
  uint64_t handled = 0;
};

// A whole execution run: start, join, the statistics line.  The total.
uint64_t runExecution(pdrExecuteMulti &group);

#endif
