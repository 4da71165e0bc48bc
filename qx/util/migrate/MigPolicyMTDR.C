// The policy evaluator (MigPolicyMTDR.h).
#include "qx/util/migrate/MigPolicyMTDR.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "qx/util/migrate/MigMessages.h"
#include "qx/util/migrate/MigRuntime.h"

namespace {

// The replication code of one kind of copies.
int baseCode(uint16_t flags, uint16_t twoCopies)
{
  if ((flags & (kIattrIllPlaced | kIattrIllReplicated)) != 0)
    return -3;
  return (flags & twoCopies) != 0 ? -2 : -1;
}

// A REPLICATE value n applied to a code.
int replicated(int code, int n)
{
  if (n == 1 && code != -1)
    return code == -3 ? 5 : 1;
  if (n == 2 && code != -2)
    return code == -3 ? 6 : 2;
  return code;
}

void timeText(time_t t, char *buf, size_t size)
{
  struct tm tm;
  gmtime_r(&t, &tm);
  strftime(buf, size, "%Y-%m-%d@%H:%M:%S", &tm);
}

}  // namespace

MigPolicyMTDR::MigPolicyMTDR(const char *root, const char *policyFile, time_t now, PoolTable &pools, int threads,
                             int verbosity, PDRWriter *writer)
  : FindlsMTDR(root), now(now), pools(pools), threads(threads), verbosity(verbosity), writer(writer)
{
  fcDate::dayOfEpochCacheP = &fcDayOfEpochCache1::instance();
  loadCode = package.loadRulesFromFile(policyFile);
  if (loadCode != 0)
  {
    fprintf(stderr, migMsg(184, "Error while loading policy rules from file %s: code %d\n"), policyFile, loadCode);
    if (const char *e = package.errMsgBuf(); e != nullptr)
      fputs(e, stderr);
    return;
  }
  ruleCounters.assign(static_cast<size_t>(package.ruleCount()), RuleCounters{});
  if ((verbosity & kVerbStats) != 0)
  {
    char when[64];
    timeText(now, when, sizeof when);
    printf(migMsg(115, "Loaded policy rules from %s.\nEvaluating MIGRATE/DELETE/EXCLUDE rules with CURRENT_TIMESTAMP = "
                       "%s UTC\n"),
           policyFile, when);
    if (const char *i = package.infMsgBuf(); i != nullptr)
      fputs(i, stdout);
  }
  const char *text = migMsg(189, "Attention: In RULE '%1$s' (%2$d), the pool named by \"%4$s '%3$s'\" is not defined in "
                                 "the file system.\n");
  for (int i = 0; i < package.ruleCount(); i++)
  {
    const pcMigrateRule *r = package.rule(i);
    if (r->fromPoolName.length() > 0 && pools.count(r->fromPoolName.text()) == 0)
      fprintf(stderr, text, r->getName(), i, r->fromPoolName.text(), "FROM POOL");
    if (r->poolName.length() > 0 && pools.count(r->poolName.text()) == 0)
      fprintf(stderr, text, r->getName(), i, r->poolName.text(), "TO POOL");
  }
}

MigPolicyMTDR::~MigPolicyMTDR() {}

int MigPolicyMTDR::initResult()
{
  return static_cast<unsigned>(loadCode) < 127 ? loadCode : 22;
}

void MigPolicyMTDR::finish()
{
  if (writer != nullptr)
    writer->close();
}

std::vector<RuleLimits> MigPolicyMTDR::limits() const
{
  std::vector<RuleLimits> out;
  for (int i = 0; i < package.ruleCount(); i++)
  {
    const pcMigrateRule *r = package.rule(i);
    out.push_back(RuleLimits{r->ruleType(), r->thresholdLow, r->limit});
  }
  return out;
}

int MigPolicyMTDR::occupancyOf(const char *pool)
{
  if (!haveCachedPool || cachedPool != pool)
  {
    cachedPool = pool;
    haveCachedPool = true;
    // A pool of no size has occupancy 0, so that rules without THRESHOLD
    // still apply to its files.
    const double occ = poolOccupancy(pools[cachedPool]);
    cachedOccupancy = isfinite(occ) && occ < 2147483647.0 && occ > -2147483648.0 ? static_cast<int>(occ) : 0;
  }
  return cachedOccupancy;
}

MigDecision MigPolicyMTDR::decide(const MigFileFacts &f, uint16_t flags)
{
  MigDecision d;
  d.weight = INFINITY;
  double weightValue = 0;
  bool haveWeight = false;
  const bool locked = threads > 1;
  if (locked)
    migLock(&mutex);
  const int occupancy = occupancyOf(f.pool);
  package.clearMsgBufs();
  d.result = package.findMigrateRule(&d.ruleIndex, now, f, &weightValue, &haveWeight, occupancy);
  if (d.result != 0)
    if (const char *e = package.errMsgBuf(); e != nullptr)
      d.errorText.assign(e, strnlen(e, 1023));
  if (d.ruleIndex >= 0 && static_cast<size_t>(d.ruleIndex) < ruleCounters.size())
    ruleCounters[static_cast<size_t>(d.ruleIndex)].hits++;
  const pcMigrateRule *r = d.ruleIndex >= 0 ? package.rule(d.ruleIndex) : nullptr;
  if (locked)
    migUnlock(&mutex);
  if (haveWeight)
    d.weight = weightValue;
  d.dataCode = baseCode(flags, kIattrDataTwoCopies);
  d.metaCode = baseCode(flags, kIattrMetaTwoCopies);
  if (d.result == 0 && r != nullptr)
  {
    d.ruleType = r->ruleType();
    if (d.ruleType == kRuleMigrate)
    {
      d.targetPool = r->poolName.text();
      d.thresholdLow = r->thresholdLow;
      d.dataCode = replicated(d.dataCode, r->dataReplicas);
      d.metaCode = replicated(d.metaCode, r->metadataReplicas);
    }
    else if (d.ruleType == kRuleDelete)
      d.thresholdLow = r->thresholdLow;
  }
  if (d.thresholdLow != -1 && !haveWeight)
    d.weight = static_cast<double>(f.kbAllocated);
  return d;
}

std::string MigPolicyMTDR::decisionText(const MigDecision &d) const
{
  if (d.result != 0)
    return d.errorText;
  if (d.ruleIndex < 0 || d.ruleType == 0)
    return (verbosity & kVerbNoRule) != 0 ? "NO RULE APPLIES" : "";
  char text[1024];
  if (d.ruleType == kRuleExclude)
  {
    if ((verbosity & kVerbExcluded) == 0)
      return "";
    (void)package.formatRuleText(text, sizeof text, d.ruleIndex, false);
    return text;
  }
  const int n = package.formatRuleText(text, sizeof text, d.ruleIndex, false);
  snprintf(text + n, sizeof text - static_cast<size_t>(n), " WEIGHT(%f)", d.weight);
  return text;
}

void MigPolicyMTDR::writeDecision(const MigDecision &d, const MigFileFacts &f, uint32_t inode, uint32_t gen,
                                  uint32_t dirInode, uint32_t dirGen, const char *dirPath, const char *name)
{
  if (writer == nullptr || (d.ruleType != kRuleMigrate && d.ruleType != kRuleDelete))
    return;
  PdrRecord r;
  r.inode = inode;
  r.generation = gen;
  r.dirInode = dirInode;
  r.dirGeneration = dirGen;
  r.dirPath = dirPath != nullptr ? dirPath : "";
  r.name = name;
  r.ruleType = d.ruleType;
  r.kbAllocated = f.kbAllocated;
  r.ruleIndex = d.ruleIndex;
  r.weight = d.weight;
  r.currentPool = f.pool;
  r.targetPool = d.ruleType == kRuleMigrate ? d.targetPool : "";
  r.dataCode = d.dataCode;
  r.metaCode = d.metaCode;
  if (const int rc = writer->write(r); rc != 0)
    fprintf(stderr, migMsg(185, "Error %d from PD writer for inode=%d pathname=%s\n"), rc, static_cast<int>(inode),
            f.path);
}

void MigPolicyMTDR::visit(uint32_t inode, uint32_t gen, uint16_t entryType, const char *name, uint32_t dirInode,
                          uint32_t dirGen, const char *dirPath, ScanContext &ctx)
{
  countEntry(entryType);
  if (entryType != kEntryFile)
    return;
  const kova_iattr *a = nullptr;
  if (readInodeAttributes(inode, gen, name, dirPath, ctx, &a) != 0 || a == nullptr)
    return;
  const std::string dir = dirPath != nullptr ? dirPath : "";
  std::string path = dir.empty() ? root + "/" + name : dir[0] == '/' ? dir + "/" + name : root + "/" + dir + "/" + name;
  char pool[256] = {};
  char fileset[256] = {};
  if (kova_igetstoragepool(ctx.inodeScan, a->ia_datapoolid, pool, sizeof pool) != 0)
    snprintf(pool, sizeof pool, "%d", a->ia_datapoolid);
  if (kova_igetfilesetname(ctx.inodeScan, static_cast<int>(a->ia_filesetid), fileset, sizeof fileset) != 0)
    snprintf(fileset, sizeof fileset, "%u", a->ia_filesetid);
  MigFileFacts f;
  f.name = name;
  f.path = path.c_str();
  f.fileset = fileset;
  f.pool = pool;
  f.mtime = static_cast<int32_t>(a->ia_mtime[0]);
  f.atime = static_cast<int32_t>(a->ia_atime[0]);
  f.size = a->ia_size;
  f.kbAllocated = (a->ia_blocks + 1) / 2;
  f.uid = a->ia_uid;
  f.gid = a->ia_gid;
  const MigDecision d = decide(f, a->ia_flags);
  if ((verbosity & kVerbDecisions) != 0)
  {
    const std::string text = decisionText(d);
    if (text.size() > 2)
    {
      std::string attrs;
      if ((verbosity & kVerbAttributes) != 0)
      {
        char buf[510];
        (void)formatInodeAttributes(buf, sizeof buf, ctx, *a);
        attrs = std::string("[") + buf + "]";
      }
      printf("%s\t%s %s\n", path.c_str(), attrs.c_str(), text.c_str());
    }
  }
  writeDecision(d, f, a->ia_inode, gen, dirInode, dirGen, dirPath, name);
}
