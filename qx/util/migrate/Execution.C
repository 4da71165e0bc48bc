// Parallel execution (Execution.h).
#include "qx/util/migrate/Execution.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "qx/util/migrate/FileActions.h"
#include "qx/util/migrate/MigMessages.h"
#include "qx/util/migrate/MigRuntime.h"

ExecutionContext::ExecutionContext(PDRReader &reader) : reader(reader) {}

ExecutionContext::~ExecutionContext()
{
  pthread_cond_destroy(&cond);
  pthread_mutex_destroy(&mutex);
}

int ExecutionContext::readNext(PdrRecord &r)
{
  migLock(&mutex);
  int rc = endState;
  if (rc == 0)
  {
    // An interrupt ends the handing out of records like the list's end.
    rc = migInterrupted() ? EINTR : reader.read(r);
    if (rc != 0)
    {
      endState = rc;
      if (const int b = pthread_cond_broadcast(&cond); b != 0)
        fprintf(stderr, migMsg(179, "Error on pthread_cond_broadcast: %s\n"), strerror(b));
    }
  }
  migUnlock(&mutex);
  return rc;
}

void ExecutionContext::countFailed(uint64_t n)
{
  migLock(&mutex);
  reader.recordsFailed += n;
  migUnlock(&mutex);
}

bool ExecutionContext::ended()
{
  migLock(&mutex);
  const bool e = endState != 0;
  migUnlock(&mutex);
  return e;
}

uint64_t ExecutionContext::recordsRead()
{
  migLock(&mutex);
  const uint64_t n = reader.recordsRead;
  migUnlock(&mutex);
  return n;
}

uint64_t ExecutionContext::recordsFailed()
{
  migLock(&mutex);
  const uint64_t n = reader.recordsFailed;
  migUnlock(&mutex);
  return n;
}

int PDRWriterExec::write(const PdrRecord &r)
{
  const std::string &path = pathFor(r.dirInode, r.dirGeneration, r.dirPath, r.name);
  ExpectedFile expect{&identity, r.inode, r.generation};
  int rc = 0;
  if (r.ruleType == kRuleMigrate)
  {
    recordsWritten++;
    rc = migrateFile(nullptr, path.c_str(), r.targetPool.c_str(), r.dataCode, r.metaCode, moveData, &expect);
  }
  else if (r.ruleType == kRuleDelete)
  {
    recordsWritten++;
    rc = deleteFile(nullptr, path.c_str(), &expect);
  }
  return rc != 0 ? chk_fatal(rc) : 0;
}

namespace {

void *threadEntry(void *arg)
{
  static_cast<Threads *>(arg)->threadBody();
  return nullptr;
}

}  // namespace

void Threads::startAll()
{
  for (int i = 1; i <= count; i++)
    if (const int rc = createThreadBlocked(&ids[static_cast<size_t>(i)], nullptr, threadEntry, this); rc != 0)
    {
      fprintf(stderr, migMsg(173, "Error on pthread_create #%d: %s\n"), i, strerror(rc));
      exit(rc);
    }
}

void Threads::joinAll()
{
  for (int i = 1; i <= count; i++)
    if (const int rc = pthread_join(ids[static_cast<size_t>(i)], nullptr); rc != 0)
    {
      fprintf(stderr, migMsg(190, "Error on pthread_join #%d: %s\n"), i, strerror(rc));
      exit(rc);
    }
}

void pdrExecuteMulti::threadBody()
{
  std::unique_ptr<PDRWriter> writer;
  if (execute && !migOptions().display)
    writer = std::make_unique<PDRWriterExec>(root, names, moveData);
  else
    writer = std::make_unique<PDRWriterDisplay>(root, names, stdout);
  int last = 0;
  int end = 0;
  for (;;)
  {
    if (report != nullptr && (end = report->report(last)) != 0)
      break;
    PdrRecord r;
    if ((end = ctx.readNext(r)) != 0)
      break;
    if (writer->write(r) == 0)
      last = 1;
    else
    {
      last = -1;
      ctx.countFailed();
    }
  }
  if (end != kMigEndOfList && end != EPIPE && end != EINTR)
    fprintf(stderr, migMsg(191, "Error during policy execution (%d)\n"), end);
  if (migOptions().threadStats)
    fprintf(stderr, "Thread %lu:\t%llu\n", static_cast<unsigned long>(pthread_self()),
            static_cast<unsigned long long>(writer->written()));
  migLock(&mutex);
  handled += writer->written();
  migUnlock(&mutex);
}

uint64_t runExecution(pdrExecuteMulti &group)
{
  group.startAll();
  group.joinAll();
  if (migOptions().threadStats)
    fprintf(stderr, "Group total for threads:\t%llu\n", static_cast<unsigned long long>(group.total()));
  return group.total();
}
