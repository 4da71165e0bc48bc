// The master's phases and the helper role (MigPhases.h).
#include "qx/util/migrate/MigPhases.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "qx/util/migrate/Execution.h"
#include "qx/util/migrate/MigDriver.h"
#include "qx/util/migrate/MigMessages.h"
#include "qx/util/migrate/MigPolicyMTDR.h"
#include "qx/util/migrate/MigRuntime.h"
#include "qx/util/migrate/MigSummary.h"
#include "qx/util/migrate/MigTimer.h"
#include "qx/util/migrate/NameStash.h"
#include "qx/util/migrate/PDRFileList.h"
#include "qx/util/migrate/SimpFileList.h"
#include "qx/util/migrate/XService.h"

namespace {

// One master run: the objects of its phases, created in order and
// registered in the clean-up list.
class MasterRun
{
 public:
  explicit MasterRun(const MigCommandLine &cl) : cl(cl), o(migOptions()) {}
  int run();

 private:
  void mark(const char *label)
  {
    if (o.timing)
      markTime(label, &phaseTimer);
  }
  void pause(const char *label)
  {
    if ((o.debugFlags & kDbgPause) != 0)
      pauseAtPhase(label);
  }
  int prepare();
  int createEvaluator();
  int twoPassWalk();
  int runInodeScan();
  int sortList(const std::string &path);
  int decisionScan();
  void execute();

  const MigCommandLine &cl;
  MigOptions &o;
  MigTimer phaseTimer;
  MigTimer totalTimer;
  std::string root;
  MigEnvironment env;
  time_t now = 0;
  PoolTable pools;
  bool listing = false;
  bool inMemory = false;
  PdrList weightedVM;
  PdrList chosenVM;
  std::unique_ptr<PDRWriter> weightedWriter;
  std::unique_ptr<MTDR> evaluator;
  MigPolicyMTDR *policy = nullptr;
  std::unique_ptr<pcStashWriterMap> stash;
  std::unique_ptr<MTDR> collector;
  std::unique_ptr<Inode2NameDBReader> names;
  std::unique_ptr<PDRWriter> chosenWriter;
  std::unique_ptr<PDRReader> weightedReader;
  std::unique_ptr<PDRReader> chosenReader;
  std::unique_ptr<ExecutionContext> execution;
  // Destroyed first: its serving threads may still hold the execution
  // context and the chosen list's reader until it has ended them.
  std::unique_ptr<XService> service;
  int status = 0;
};

template <class T>
T *registered(T *o)
{
  Laundry::instance().add(o);
  return o;
}

int MasterRun::prepare()
{
  markTime(nullptr, &totalTimer);
  if (const int rc = resolveFileSystemPath(cl.device.c_str(), root); rc != 0)
    return rc;
  env = migEnvironment(cl.workDir, static_cast<long>(getpid()));
  std::string dateText = cl.dateText;
  if (!cl.haveDate)
  {
    char text[32];
    const time_t t = time(nullptr);
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(text, sizeof text, "%Y-%m-%d@%H:%M:%S", &tm);
    dateText = text;
  }
  if (const int rc = parseCurrentTimestamp(dateText.c_str(), &now); rc != 0)
    return rc;
  if (const int rc = loadPoolTable(pools, root.c_str()); rc != 0)
  {
    fputs(migMsg(147, "Storage pools have not been enabled for this file system.\n"), stderr);
    return rc;
  }
  if (cl.haveNodes)
  {
    service = std::make_unique<XService>(root.c_str(), cl.choice == MigChoice::Yes);
    Laundry::instance().add(service.get());
    if (const int rc = service->allowNodes(cl.nodes); rc != 0)
      return rc;
    // A service that cannot listen ends the run with its error.
    if (const int rc = service->startListening(static_cast<uint16_t>(cl.port)); rc != 0)
      return rc;
    service->startHelpers(env.dshCommand, cl.nodes, env.migrateCommand, cl.haveHost ? cl.host : "`hostname`");
  }
  if ((o.verbosity & kVerbStats) != 0)
  {
    fputs(migMsg(119, "Kova Current Data Pool Utilization in KB and %%\n"), stdout);
    printPoolTable(pools, stdout);
  }
  return 0;
}

int MasterRun::createEvaluator()
{
  if ((o.debugFlags & kDbgListFind) != 0)
    evaluator.reset(registered(new FindlsMTDR(root.c_str())));
  else if ((o.debugFlags & kDbgListSimple) != 0)
    evaluator.reset(registered(new SimpleMTDR(root.c_str())));
  else
  {
    if (inMemory)
      weightedWriter.reset(registered(new PDRWriterVM(weightedVM, o.threads > 1)));
    else
      weightedWriter.reset(registered(new PDRFileListWriter(env.weightedList.c_str(), true, true, env.terminator)));
    policy = registered(new MigPolicyMTDR(root.c_str(), cl.policyFile.c_str(), now, pools, o.threads, o.verbosity,
                                          weightedWriter.get()));
    evaluator.reset(policy);
  }
  return evaluator->initResult();
}

int MasterRun::sortList(const std::string &path)
{
  const int rc = sort_file(path.c_str(), env.sortCommand.c_str(), "", env.workDir.c_str());
  const int code = statusToExit(rc);
  exitIfInterrupted();
  if (code != 0)
    fprintf(stderr, migMsg(188, "Error code %d from sort_file(%s,%s,%s,%s)\n"), code, path.c_str(),
            env.sortCommand.c_str(), "", env.workDir.c_str());
  return code;
}

int MasterRun::twoPassWalk()
{
  if (inMemory)
  {
    stash = std::make_unique<pcStashWriterMap>(o.threads > 1);
    Laundry::instance().add(stash.get());
    collector.reset(registered(new StowNamesMTDR(root.c_str(), stash.get())));
  }
  else
    collector.reset(
        registered(new SimpFileListMTDR(root.c_str(), env.inodeList.c_str(), env.terminator, o.threads > 1)));
  if (const int rc = collector->initResult(); rc != 0)
    return rc;
  pause("Initialization done, dirInodeWalk");
  mark("dirInodeWalk begins");
  int rc = collector->walk();
  collector->finish();
  exitIfInterrupted();
  mark("dirInodeWalk done");
  if ((o.verbosity & kVerbStats) != 0)
    (void)collector->printSummary(stdout, "Directories", false);
  if (rc != 0)
  {
    fprintf(stderr, migMsg(165, "Error during directory scan (%d)\n"), rc);
    return rc;
  }
  pause("inode sort");
  mark("inode sort begins");
  if (inMemory)
    (void)stash->sortEntries();
  else if ((rc = sortList(env.inodeList)) != 0)
    return rc;
  if (inMemory)
    names.reset(registered(new pcStashReaderMap(*stash)));
  else
    names.reset(registered(new SimpFileListReader(env.inodeList.c_str(), env.terminator)));
  pause("inodeScan");
  mark("inodeScan begins");
  status = runInodeScan();
  mark("inodeScan done");
  if ((o.verbosity & kVerbStats) != 0)
    (void)evaluator->printSummary(stdout, "Inodes", true);
  if (stash != nullptr)
    (void)stash->releaseFiles();
  collector.reset();
  return 0;
}

int MasterRun::runInodeScan()
{
  ScanContext ctx;
  ctx.walker = evaluator.get();
  int rc = 0;
  ctx.fsHandle = evaluator->openFileSystem();
  if (ctx.fsHandle == nullptr)
  {
    rc = setFatalStatus(errno != 0 ? errno : EIO);
    fprintf(stderr, migMsg(170, "Error on kova_get_fssnaphandle(%s): %s\n"), root.c_str(), strerror(rc));
    return chk_fatal(rc);
  }
  ctx.inodeScan = kova_open_inodescan(ctx.fsHandle, nullptr, nullptr);
  if (ctx.inodeScan == nullptr)
  {
    rc = setFatalStatus(errno != 0 ? errno : EIO);
    fprintf(stderr, migMsg(171, "Error on kova_open_inodescan(%s): %s\n"), root.c_str(), strerror(rc));
  }
  else
  {
    rc = names->rewind(0, 0);
    while (rc == 0 && !migInterrupted())
    {
      uint32_t inode = 0, gen = 0, dirInode = 0, dirGen = 0;
      std::string name, dirPath;
      uint16_t entryType = 0;
      rc = names->nextWithPath(inode, gen, dirInode, dirGen, &name, &dirPath, &entryType);
      if (rc == 0)
        evaluator->visit(inode, gen, entryType, name.c_str(), dirInode, dirGen, dirPath.c_str(), ctx);
    }
    if (rc == kMigEndOfList)
      rc = 0;
    else if (rc != 0)
      fprintf(stderr, migMsg(166, "Error during inode scan: %s (%d)\n"), names->errorText(), rc);
    kova_close_inodescan(ctx.inodeScan);
  }
  evaluator->closeFileSystem(ctx.fsHandle);
  exitIfInterrupted();
  return chk_fatal(rc);
}

int MasterRun::decisionScan()
{
  pause("pdrList sort");
  mark("pdrList sort begins");
  if (inMemory)
    sortPdrList(weightedVM);
  else if (const int rc = sortList(env.weightedList); rc != 0)
    return rc;
  status = 0;
  if (cl.choice == MigChoice::Test)
    chosenWriter.reset(registered(new PDRWriterDisplay(root.c_str(), names.get(), stdout)));
  else if (inMemory)
    chosenWriter.reset(registered(new PDRWriterVM(chosenVM, false)));
  else
    chosenWriter.reset(registered(new PDRFileListWriter(env.chosenList.c_str(), true, true, env.terminator)));
  if (inMemory)
    weightedReader.reset(registered(new PDRReaderVM(weightedVM)));
  else
    weightedReader.reset(registered(new PDRFileListReader(env.weightedList.c_str(), true, env.terminator)));
  pause("pdrScan");
  mark("pdrScan begins");
  std::vector<RuleLimits> limits = policy->limits();
  const int rc = runPdrScan(root.c_str(), *weightedReader, *chosenWriter, limits, policy->counters(), pools);
  chosenWriter->close();
  mark("pdrScan done");
  weightedReader.reset();
  weightedWriter.reset();
  if (o.verbosity != 0)
    printPolicySummary(*policy, stdout, pools);
  // A failed decision scan is no success, whatever came before.
  if (rc != 0)
    status = rc;
  return 0;
}

void MasterRun::execute()
{
  if (inMemory)
    chosenReader.reset(registered(new PDRReaderVM(chosenVM)));
  else
    chosenReader.reset(registered(new PDRFileListReader(env.chosenList.c_str(), true, env.terminator)));
  execution = std::make_unique<ExecutionContext>(*chosenReader);
  ExecutionContext &ctx = *execution;
  pause("pdrExecute");
  mark("pdrExecute begins");
  const bool moveData = cl.choice == MigChoice::Yes;
  if (service != nullptr)
    service->attach(&ctx);
  if (service == nullptr || (o.debugFlags & kDbgHelpersOnly) == 0)
  {
    pdrExecuteMulti group(o.threads, root.c_str(), ctx, names.get(), moveData, nullptr, true);
    (void)runExecution(group);
  }
  bool drained = true;
  if (service != nullptr && !(drained = service->waitUntilDrained()))
    fputs("qxmigrate: the helpers ended before every chosen file was handed out.\n", stderr);
  exitIfInterrupted();
  mark("pdrExecute done");
  const uint64_t read = ctx.recordsRead();
  const uint64_t failed = ctx.recordsFailed();
  if ((o.verbosity & kVerbStats) != 0)
    printf(migMsg(118, "A total of %llu files have been migrated and/or deleted; %llu 'skipped' files and/or "
                       "errors.\n"),
           static_cast<unsigned long long>(read - failed), static_cast<unsigned long long>(failed));
  // Records that were not carried out make the run fail.
  if ((failed != 0 || !drained) && status == 0)
    status = 1;
}

int MasterRun::run()
{
  if (const int rc = prepare(); rc != 0)
    return rc;
  exitIfInterrupted();
  listing = (o.debugFlags & (kDbgListFind | kDbgListSimple)) != 0;
  inMemory = (o.debugFlags & kDbgInMemory) != 0;
  if (const int rc = createEvaluator(); rc != 0)
    return rc;
  // The listings walk and list every entry, directories included: they
  // take the one-pass route.
  if ((o.debugFlags & kDbgOnePass) != 0 || listing)
  {
    mark("dirInodeWalk(onepass) begins");
    status = evaluator->walk();
    exitIfInterrupted();
    mark("dirInodeWalk(onepass) done");
    if ((o.verbosity & kVerbStats) != 0)
      (void)evaluator->printSummary(stdout, "Directories", false);
  }
  else if (const int rc = twoPassWalk(); rc != 0)
    return rc;
  evaluator->finish();
  if (!listing)
  {
    if (const int rc = decisionScan(); rc != 0)
      return rc;
    if (cl.choice != MigChoice::Test)
      execute();
  }
  mark("exit");
  if (o.timing)
    markTime("total", &totalTimer);
  return status;
}

}  // namespace

int runMaster(const MigCommandLine &cl)
{
  MasterRun run(cl);
  const int rc = run.run();
  exitIfInterrupted();
  return rc;
}

int runHelperRole(const MigCommandLine &cl)
{
  MigTimer t;
  if (migOptions().timing)
    markTime("Client execution begins", &t);
  return XService::runClient(cl.host.c_str(), static_cast<uint16_t>(cl.port), cl.choice != MigChoice::Test);
}
