// The rules package of qxmigrate (pcPolicyMig.h).
#include "qx/util/migrate/pcPolicyMig.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "qx/pc/fc/fcTimestamp.h"
#include "qx/pc/sql/pcSQLError.h"
#include "qx/pc/sql/sqlQueryRep.h"
#include "qx/pc/sql/sqlStatusArea.h"
#include "qx/pc/sql/sqlValueBase.h"
#include "qx/util/migrate/FileActions.h"

namespace {

constexpr int kNoMoreRows = 100;

bool inFilesetList(const pcObjIdList *list, const char *fileset)
{
  for (int k = 0; k < list->size(); k++)
    if (strcmp(list->at(k), fileset) == 0)
      return true;
  return false;
}

// Appends printf-style text within the buffer's room.
void append(char *buf, size_t size, size_t &used, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
void append(char *buf, size_t size, size_t &used, const char *fmt, ...)
{
  if (used + 1 >= size)
    return;
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(buf + used, size - used, fmt, ap);
  va_end(ap);
  if (n > 0)
    used = used + static_cast<size_t>(n) >= size ? size - 1 : used + static_cast<size_t>(n);
}

void appendPair(char *buf, size_t size, size_t &used, const char *label, int a, int b)
{
  char pair[64];
  (void)formatOptionalPair(pair, sizeof pair, label, a, b, -1);
  append(buf, size, used, "%s", pair);
}

}  // namespace

int pcPolicyMig::holds(pcQuery *q, const fcTimestamp &ts, int index, double *valueP, bool *haveValue)
{
  sqlQueryRep *rep = q->query();
  if (rep->open(ts.date(), ts.time(), 0, "") == 0 && rep->fetch() == 0)
  {
    if (valueP != nullptr)
    {
      const sqlValueBase *v = rep->getColumnValue(0);
      *haveValue = v != nullptr && v->toFloat(valueP) == 0;
    }
    rep->close();
    return 0;
  }
  const int code = getStatus().getSQLRC();
  rep->close();
  if (code == kNoMoreRows)
    return kNoMoreRows;
  char head[320];
  snprintf(head, sizeof head, "SQLERR: rule '%s' (%d) ", rule(index)->getName(), index);
  fcString message;
  pcSQLError::formatMessage(getStatus(), message);
  errMsgAppend(head);
  errMsgAppend(message.text());
  errMsgAppend("\n");
  return code != 0 ? code : -1;
}

int pcPolicyMig::findMigrateRule(int *ruleIndex, time_t now, const MigFileFacts &f, double *weightP,
                                 bool *haveWeight, int occupancy)
{
  *ruleIndex = -1;
  if (haveWeight != nullptr)
    *haveWeight = false;
  fcTimestamp ts;
  ts.set(static_cast<long>(now));
  int result = 0;
  bool attrsSet = false;
  auto setAttrs = [&]() {
    if (!attrsSet)
      getFileAttr().set(f.name, f.uid, f.gid, f.path, 0, f.mtime, f.atime, f.size, f.pool, f.fileset, f.kbAllocated);
    attrsSet = true;
  };
  for (int i = 0; i < ruleCount() && *ruleIndex < 0; i++)
  {
    pcMigrateRule *r = rule(i);
    if (r->fromPoolName.length() > 0 && strcmp(r->fromPoolName.text(), f.pool) != 0)
      continue;
    if (occupancy < r->thresholdHigh)
      continue;
    if (r->filesetList != nullptr && !inFilesetList(r->filesetList, f.fileset))
      continue;
    int code = 0;
    if (r->whenQuery != nullptr)
      code = holds(r->whenQuery, ts, i);
    if (code == 0 && r->whereQuery != nullptr)
    {
      setAttrs();
      code = holds(r->whereQuery, ts, i);
    }
    if (code == 0)
    {
      *ruleIndex = i;
      result = 0;
    }
    else if (code != kNoMoreRows)
    {
      result = code;
      if (code < 0)
        return result;
    }
  }
  if (weightP != nullptr && *ruleIndex >= 0 && rule(*ruleIndex)->weightQuery != nullptr)
  {
    setAttrs();
    const int code = holds(rule(*ruleIndex)->weightQuery, ts, *ruleIndex, weightP, haveWeight);
    if (code != 0 && code != kNoMoreRows)
      result = code;
  }
  return result;
}

int pcPolicyMig::formatRuleText(char *buf, size_t size, int index, bool verbose) const
{
  if (size < 2)
    return 0;
  buf[0] = '\0';
  size_t used = 0;
  const pcMigrateRule *r = rule(index);
  append(buf, size, used, "RULE '%s'", r->getName());
  if (verbose && r->whenQuery != nullptr)
    append(buf, size, used, " WHEN(.)");
  const bool from = r->fromPoolName.length() > 0;
  switch (r->ruleType())
  {
    case pcRule::Migration:
      append(buf, size, used, " MIGRATE");
      if (from)
        append(buf, size, used, " FROM POOL '%s'", r->fromPoolName.text());
      if (verbose)
      {
        appendPair(buf, size, used, " THRESHOLD", r->thresholdHigh, r->thresholdLow);
        if (r->weightQuery != nullptr)
          append(buf, size, used, " WEIGHT(.)");
      }
      append(buf, size, used, " TO POOL '%s'", r->poolName.text());
      if (verbose && r->limit != -1)
        append(buf, size, used, " LIMIT(%d)", r->limit);
      appendPair(buf, size, used, " REPLICATE", r->dataReplicas, r->metadataReplicas);
      break;
    case pcRule::Deletion:
      append(buf, size, used, " DELETE");
      if (from)
        append(buf, size, used, " FROM POOL '%s'", r->fromPoolName.text());
      if (verbose)
      {
        appendPair(buf, size, used, " THRESHOLD", r->thresholdHigh, r->thresholdLow);
        if (r->weightQuery != nullptr)
          append(buf, size, used, " WEIGHT(.)");
      }
      break;
    case pcRule::Exclusion:
      append(buf, size, used, " EXCLUDE");
      if (from)
        append(buf, size, used, " FROM POOL '%s'", r->fromPoolName.text());
      break;
    default: append(buf, size, used, " UNKNOWN_RULE_TYPE"); break;
  }
  if (verbose && r->filesetList != nullptr)
    append(buf, size, used, " FOR FILESET(.)");
  if (verbose && r->whereQuery != nullptr)
    append(buf, size, used, " WHERE(.)");
  return static_cast<int>(used);
}

bool fcDayOfEpochCache1::lookup(const fcDate &d, int *dayP)
{
  const auto it = days.find(static_cast<long>(d.year()) * 100 + d.month());
  if (it == days.end())
    return false;
  *dayP = it->second;
  return true;
}

int fcDayOfEpochCache1::store(const fcDate &d, int day)
{
  days[static_cast<long>(d.year()) * 100 + d.month()] = day;
  return day;
}

fcDayOfEpochCache1 &fcDayOfEpochCache1::instance()
{
  static fcDayOfEpochCache1 c;
  return c;
}
