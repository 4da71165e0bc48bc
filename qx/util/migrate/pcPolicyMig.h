// qxmigrate's rules package: the MIGRATE, DELETE and EXCLUDE rules of a
// policy in file order, the matcher that finds a file's first applicable
// rule, the rule texts of the summary, and the day-of-epoch cache the
// engine's date arithmetic asks.
#ifndef QX_UTIL_MIGRATE_PCPOLICYMIG_H
#define QX_UTIL_MIGRATE_PCPOLICYMIG_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <map>

#include "qx/pc/fc/fcDate.h"
#include "qx/pc/fc/fcTimestamp.h"
#include "qx/pc/pcRulesPkg.h"

// A file as the rules see it.
struct MigFileFacts
{
  const char *name = "";
  const char *path = "";
  const char *fileset = "";
  const char *pool = "";
  int32_t mtime = 0;
  int32_t atime = 0;
  uint64_t size = 0;
  uint64_t kbAllocated = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

class pcPolicyMig : public pcRulesPkg
{
 public:
  int ruleCount() const { return getRules().migrateRuleCount(); }
  pcMigrateRule *rule(int i) const { return static_cast<pcMigrateRule *>(getRules().migrateRule(i)); }

  // The first rule in file order that passes FROM POOL, THRESHOLD, FOR
  // FILESET, WHEN and WHERE: 0 with *ruleIndex set (-1: none applies), or
  // the SQL code of the last failing evaluation (its text appended to the
  // error buffer).  With weightP, the chosen rule's WEIGHT: *haveWeight.
  int findMigrateRule(int *ruleIndex, time_t now, const MigFileFacts &f, double *weightP, bool *haveWeight,
                      int occupancy);
  // The rule's text, short or verbose; characters written (< size).
  int formatRuleText(char *buf, size_t size, int index, bool verbose) const;

 private:
  // Opens and fetches a condition: 0 when it holds, 100 when false, else
  // the SQL code (recorded with the rule's name).  With valueP, the
  // value of column 0 of a query that holds.
  int holds(pcQuery *q, const fcTimestamp &ts, int index, double *valueP = nullptr, bool *haveValue = nullptr);
};

// The day numbers of first days of months, remembered for the process.
class fcDayOfEpochCache1 : public fcDate::DayOfEpochCache
{
 public:
  bool lookup(const fcDate &firstOfMonth, int *dayP) override;
  void insert(const fcDate &firstOfMonth, int day) override { (void)store(firstOfMonth, day); }
  int store(const fcDate &firstOfMonth, int day);

  static fcDayOfEpochCache1 &instance();

 private:
  std::map<long, int> days;
};

#endif
