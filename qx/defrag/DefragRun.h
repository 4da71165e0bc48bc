// The defragmentation command (code 29): the run state of one invocation,
// the planning of its passes over the disks, its reports and the run
// itself.  A run moves fragments out of sparsely used blocks into the
// holes of fuller ones so that the emptied blocks become wholly free; its
// measure is a disk's block utilisation, the share of the subblocks of the
// disk's non-free blocks that is in use.
#ifndef QX_DEFRAG_DEFRAGRUN_H
#define QX_DEFRAG_DEFRAGRUN_H

#include <cstdint>
#include <vector>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/Errno.h"
#include "qx/defrag/DefragStat.h"
#include "qx/fs/DefragPrepare.h"

class Inode;
class StripeGroup;
struct defragAllocResults;

const int MAX_DISKS_PER_PASS = 40;

// The catalogue set of the command's messages.
const int DefragMsgSet = 36;

// Flags of a run.
enum : int
{
  DefragVerbose = 0x1,     // -v
  DefragReportOnly = 0x2,  // -i
};

// Report kinds of print_FSDefragStat.
enum : int
{
  DefragReportResults = 2,
  DefragReportFragmentation = 4,
};

// The terminal channel of the command that started last: the debugging
// displays of the per-disk state print there.  Not locked.
extern int dsock;

// One eligible disk while the passes of an iteration are planned.
struct fragmHole;
struct diskPassRec
{
  int diskIndex;
  int pass;
  double util;  // block utilisation, percent
};

// Sorting order of disk pass records: ascending utilisation.
int cmpFree(const diskPassRec &a, const diskPassRec &b);

// Deals the disks of the failure groups (each list sorted least utilised
// first) into passes of at most MAX_DISKS_PER_PASS: in turns, the next
// disk of each group in group order.  Each record and passOfDisk (indexed
// by disk index, nDisk entries) get the pass; the last pass index given,
// -1 when there was no disk.
int dealDisksIntoPasses(std::vector<std::vector<diskPassRec>> *groupsP, int *passOfDisk, int nDisk);

// The block utilisation (1 - G / (S - F)) x 100 of a disk of S subblocks,
// F free in wholly free blocks, G free in fragments; 0 when S - F is 0
// (no defined utilisation).  The percentage of free blocks F / S x 100.
long double blockUtilisation(long double S, long double F, long double G);
long double freeBlockPercentage(long double S, long double F);

// Outcomes of a replica's analysis.
enum : int
{
  FRAGM_ALLOCATED_NEW = 2,
  FRAGM_IN_FULL_BLK_OUTCOME = 4,
  FRAGM_IN_CURRENT_PLATES = 5,
  FRAGM_IN_DONE_LIST = 6,
  FRAGM_IN_ALMOST_FULL_BLK = 7,
  FRAGM_MOVED_TO_DONELIST = 8,
  FRAGM_BECOME_PLATE = 9,
  FRAGM_ALLOCATED_NEW_QUEUE_INCONSISTENT = 10,
  QUEUE_INTERNAL_ERROR = 128,
  BLKMAP_ERROR = 256,
  FRAGM_ALLOC_ERROR = 512,
};
// The action of an outcome; its name for traces.
int check_analysis_return(int outcome);
const char *analysisOutcomeName(int outcome);

// The fragment flags of an inode the scan found (NO_FRAGM: none to treat)
// for a file system of the run's geometry; what they count is added to
// *statP when given.
int inodeFragmFlags(const defragData &run, const Inode &ip, defragStat *statP = nullptr);

class DefragRun : public defragData, public DefragAnalysis
{
 public:
  DefragRun(StripeGroup *sgP, int sock);
  ~DefragRun();
  DefragRun(const DefragRun &) = delete;
  DefragRun &operator=(const DefragRun &) = delete;

  // Geometry from the descriptor, the inode file and the caches, the
  // free-space arrays: 12 without memory, 22 when the file system is not
  // mounted on this node.
  [[nodiscard]] Errno defragInit();
  bool initialised() const { return initDone; }

  // Plans the passes of one iteration from freeInfoBefore: the lowest
  // utilisation of the eligible disks (100 when none), or target itself
  // when it is -1.
  double diskProcessingPass(double target);
  int isThisPass(int diskIndex) const;
  defragDataPerDisk *getdPerDiskPP(int diskIndex) const;
  long double getDiskUtil(const freeInfoPerDisk *infoP, int diskIndex) const;
  long double getPctFreeBlks(const freeInfoPerDisk *infoP, int diskIndex) const;
  // A disk slot takes part: InUse or Replacement, and available.
  bool isEligible(int diskIndex) const;

  // Refreshes the nDisk records of infoP from the allocation map set.
  void defrag_getFreeSpaceInfo(freeInfoPerDisk *infoP) const;

  // The reports on the terminal: kind 4 the fragmentation report, kind 2
  // the results table (which sets minUtilAfter); title printed first.
  void print_FSDefragStat(int kind, const char *title = nullptr);
  void print_perdisk_info(const freeInfoPerDisk *infoP);
  void print_defragResults();
  // The run's description (-v).
  void print_defragData();

  // The iterations of a full run; the scan's or the first error.
  [[nodiscard]] Errno iterate(int flags, int target);
  bool resultsPrinted = false;

  // Where a fragment of one replica goes (DefragAnalysis.C).
  int defragAnalysis(int diskIdx, int nSubblocks, const DiskAddr96 &replica, DiskAddr96 *destP,
                     int64_t *lsnP) override;
  // The allocation status word of the block holding an address: bit
  // 31 - k set when subblock k is free.  The three calls the analysis
  // makes into the allocation map and the disk information are virtual
  // so that the analysis can be run over a map of plain status words.
  [[nodiscard]] virtual Errno da2blkMap(const DiskAddr96 &a, uint32_t *statusP);
  // n subblocks reserved in a hole at *destP (moved to a later place of
  // the same block when the hole changed): SGAllocSet::allocFromHole.
  [[nodiscard]] virtual Errno reserveInMap(int diskIdx, int n, DiskAddr96 *destP, int64_t *lsnP,
                                           defragAllocResults *rP);
  virtual int32_t alignSectorsOf(int diskIdx) const;
  // One file of the scan (DefragScan.C): 318 when the SAN service holds
  // it, 666 to stop the run.
  [[nodiscard]] Errno defragInode(int ino, const Inode &ip, int flags);
  // Moves whose old space may still wait, unlogged, on this node's
  // deallocation queues; settleFrees applies and logs every queued free.
  int movesUnsettled = 0;
  [[nodiscard]] Errno settleFrees() const;
  // The outcome of the last analysis (FRAGM_*, QUEUE_INTERNAL_ERROR ...),
  // which its trace names.
  int lastOutcome = 0;
  // The current pass's fragment counters.
  defragStat fragmStat;
  // Inodes that counted, and the progress line's state.
  long lastProgressTime = 0;
  int lastProgressPct = -1;
  int verbose = 0;

 private:
  Errno openCaches();
  void printDiskStatusLine(int diskIndex) const;
  // Whether disk slot j gets a row of numbers in the tables: a disk they
  // do not list gets none, one the run does not take its status line.
  bool tableRow(int j) const;
  // The disk slots in ascending failure-group id.
  std::vector<int> reportOrder() const;
  Errno runPasses(int flags);
  void dropPerDiskStates();
  int tryHoles(defragDataPerDisk *pdP, int diskIdx, int size, int b, bool exact, DiskAddr96 *destP, int64_t *lsnP,
               bool *reservedP, bool *refreshedOutP);
  int reserveInHole(defragDataPerDisk *pdP, int diskIdx, fragmHole *h, int b, bool exact, DiskAddr96 *destP,
                    int64_t *lsnP, bool *reservedP);

  bool initDone = false;
};

// The full run of the command: flags DefragVerbose/DefragReportOnly,
// target the -u value (-1 without).
[[nodiscard]] Errno startDefrag(StripeGroup *sgP, int sock, int flags, int target);
// The report of -i.
[[nodiscard]] Errno defragInfo(StripeGroup *sgP, int sock);
// The handler of command code 29.
[[nodiscard]] Errno runQXDefragFS(int sock, StripeGroup *sgP, int argc, char **argv);
void qxdefragfsUsage(int sock, const char *argv0);
void registerDefragCommand();

// The percentage a progress line of the scan prints after inode ino of
// nInode at time now (seconds), or -1 when none is due: one comes at
// least 3 whole seconds after the last (or the scan's start) and only
// with a higher percentage than the last printed.
int progressDue(long lastTime, int lastPct, long now, int ino, int nInode);

// Whether the file a step opened has the generation the scan read: equal
// when both have a non-zero low half, else equal high halves.  A file of
// another generation used the inode since, and is passed over.
bool defragSameGeneration(uint32_t opened, uint32_t scanned);

// One pass's scan of the inodes (the files' blocks moved): 50 when the
// tool went away, 666 when the run must stop.
[[nodiscard]] Errno defragInodeTraversal(DefragRun *runP);

#endif
