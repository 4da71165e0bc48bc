// The policy evaluator: for every regular file the walk or the inode scan
// hands it, the first applicable MIGRATE, DELETE or EXCLUDE rule, its
// weight and replication change; MIGRATE and DELETE decisions go to the
// weighted list.  An EXCLUDE rule that applies hides the file from every
// later rule.
#ifndef QX_UTIL_MIGRATE_MIGPOLICYMTDR_H
#define QX_UTIL_MIGRATE_MIGPOLICYMTDR_H

#include <pthread.h>
#include <time.h>

#include <string>
#include <vector>

#include "qx/util/migrate/MTDR.h"
#include "qx/util/migrate/PDRWriter.h"
#include "qx/util/migrate/PdrScan.h"
#include "qx/util/migrate/PoolTable.h"
#include "qx/util/migrate/pcPolicyMig.h"

// The replication state of a file's data and metadata from its flags.
constexpr uint16_t kIattrIllPlaced = 0x0100;
constexpr uint16_t kIattrIllReplicated = 0x1000;
constexpr uint16_t kIattrMetaTwoCopies = 0x0200;
constexpr uint16_t kIattrDataTwoCopies = 0x0400;

// One file's verdict.
struct MigDecision
{
  int result = 0;      // the matcher's code
  int ruleIndex = -1;  // -1: no rule
  int ruleType = 0;    // 0 none, else the rule's type
  double weight = 0;
  std::string targetPool;
  int dataCode = -1;
  int metaCode = -1;
  int thresholdLow = -1;
  std::string errorText;
};

class MigPolicyMTDR : public FindlsMTDR
{
 public:
  // Loads the policy (message 184 on failure, kept for initResult).
  MigPolicyMTDR(const char *root, const char *policyFile, time_t now, PoolTable &pools, int threads,
                int verbosity, PDRWriter *writer);
  ~MigPolicyMTDR() override;
  const char *type() const override { return "MigPolicyMTDR"; }
  int initResult() override;
  void visit(uint32_t inode, uint32_t gen, uint16_t entryType, const char *name, uint32_t dirInode, uint32_t dirGen,
             const char *dirPath, ScanContext &ctx) override;
  void finish() override;

  // The rule choice for one file (steps shared by visit and the tests):
  // the occupancy of its pool, the matcher, the codes.
  MigDecision decide(const MigFileFacts &f, uint16_t flags);
  // The decision line of -L 3 and above; empty when none is printed.
  std::string decisionText(const MigDecision &d) const;
  // Hands a MIGRATE or DELETE decision to the weighted list.
  void writeDecision(const MigDecision &d, const MigFileFacts &f, uint32_t inode, uint32_t gen, uint32_t dirInode,
                     uint32_t dirGen, const char *dirPath, const char *name);

  pcPolicyMig &rules() { return package; }
  std::vector<RuleCounters> &counters() { return ruleCounters; }
  std::vector<RuleLimits> limits() const;
  bool loaded() const { return loadCode == 0; }

 private:
  int occupancyOf(const char *pool);

  pcPolicyMig package;
  int loadCode = 0;
  time_t now;
  PoolTable &pools;
  int threads;
  int verbosity;
  PDRWriter *writer;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  std::vector<RuleCounters> ruleCounters;
  std::string cachedPool;
  int cachedOccupancy = 0;
  bool haveCachedPool = false;
};

#endif
