#include "qx/pc/PolicyPelix.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/pc/fc/fcNew.h"
#include "qx/pc/fc/fcString.h"
#include "qx/pc/pcRulesExp.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Trace.h"

namespace {

// A message formatted into at most `limit` characters.
fcString formatLimited(int limit, const char *format, ...) __attribute__((format(printf, 2, 3)));
fcString formatLimited(int limit, const char *format, ...)
{
  char buf[1024];
  if (limit >= (int)sizeof(buf))
    limit = (int)sizeof(buf) - 1;
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, (size_t)limit + 1, format, ap);
  va_end(ap);
  return fcString(buf);
}

// A message whose arguments may be of any length (names, buffers): each
// conversion of the format ("%s", "%d", or the positional "%N$s", "%N$d")
// takes its argument's text whole, rather than cut to a buffer.
fcString fill(const char *format, std::initializer_list<const char *> args)
{
  fcString out;
  const char *const *arg = args.begin();
  int next = 0;
  for (const char *p = format; *p != '\0'; p++) {
    if (p[0] != '%') {
      out += p[0];
      continue;
    }
    if (p[1] == '%') {
      out += '%';
      p++;
      continue;
    }
    int index = next;
    const char *q = p + 1;
    if (q[0] >= '1' && q[0] <= '9' && q[1] == '$') {
      index = q[0] - '1';
      q += 2;
    } else {
      next++;
    }
    if (q[0] != 's' && q[0] != 'd') {
      out += p[0];
      continue;
    }
    if (index < (int)args.size() && arg[index] != nullptr)
      out += arg[index];
    p = q;
  }
  return out;
}

}  // namespace

PolicyPelix::PolicyPelix(PolicyStripeGroup *sg) : sgP(sg), mutex(MutexName(MutexNameId))
{
  zapFields();
}

PolicyPelix::~PolicyPelix()
{
  cleanup();
}

void PolicyPelix::zapFields()
{
  ruleSet = nullptr;
  poolIdCache = nullptr;
  cacheEntries = 0;
}

void PolicyPelix::cleanup()
{
  mutex.acquire();
  delete ruleSet;
  delete[] poolIdCache;
  zapFields();
  mutex.release();
}

void PolicyPelix::zapCache()
{
  if (ruleSet == nullptr)
    return;
  delete[] poolIdCache;
  poolIdCache = nullptr;
  cacheEntries = ruleSet->stgRuleCount();
  if (cacheEntries > 0) {
    poolIdCache = new (__FILE__, __LINE__, 0) int32_t[cacheEntries];
    for (int i = 0; i < cacheEntries; i++)
      poolIdCache[i] = Unresolved;
  }
}

void PolicyPelix::resetPolicyCache()
{
  mutex.acquire();
  zapCache();
  mutex.release();
}

int PolicyPelix::cachedPoolId(int rule)
{
  mutex.acquire();
  int v = poolIdCache != nullptr && rule >= 0 && rule < cacheEntries ? poolIdCache[rule]
                                                                      : Unresolved;
  mutex.release();
  return v;
}

Errno PolicyPelix::policyPoolChoice(const char *fileName, uint32_t filesetId,
                                    int32_t creationTime, uint32_t userId, uint32_t groupId,
                                    int *dataReplicas, int *metadataReplicas, int *poolId)
{
  mutex.acquire();
  if (ruleSet == nullptr) {
    mutex.release();
    *poolId = 0;
    return E_OK;
  }
  ruleSet->clearMsgBufs();

  char filesetName[FilesetNameSize];
  const char *fileset = nullptr;
  if (sgP->getFormatVersion() > 901 &&
      sgP->findFilesetName(filesetId, filesetName, sizeof(filesetName)) == E_OK) {
    filesetName[sizeof(filesetName) - 1] = '\0';
    fileset = filesetName;
  }

  int rule = -1;
  int chosen = NoSuchPool;
  int rc = ruleSet->findStgPoolRule(&rule, fileName, nullptr, fileset, creationTime, userId,
                                    groupId);
  if (rc == 0 && rule >= 0 && rule < cacheEntries) {
    if (poolIdCache[rule] == Unresolved)
      poolIdCache[rule] = sgP->getStoragePoolId(ruleSet->stgPoolName(rule));
    chosen = poolIdCache[rule];
    if (ruleSet->stgRuleDataReplicas(rule) != -1)
      *dataReplicas = ruleSet->stgRuleDataReplicas(rule);
    if (ruleSet->stgRuleMetadataReplicas(rule) != -1)
      *metadataReplicas = ruleSet->stgRuleMetadataReplicas(rule);
  }
  const char *errors = ruleSet->errMsgBuf();
  if (errors != nullptr) {
    fcString line = fill(
      CatGets(CatalogSet, 75, "Error in evaluation of placement policy for file %s: %s"),
      {fileName, errors});
    consprintf(stderr, "%s", line.text());
  }
  const char *info = ruleSet->infMsgBuf();
  if (info != nullptr)
    TRACE_X(TRACE_fs, 3, 0x32101001, "policyPoolChoice %s: %s\n", fileName, info);
  mutex.release();
  TRACE_X(TRACE_fs, 4, 0x32101002, "policyPoolChoice %s rc %d rule %d pool %d\n", fileName, rc,
          rule, chosen);
  if (chosen < 0)
    return E_NO_PLACEMENT;
  *poolId = chosen;
  return E_OK;
}

Errno PolicyPelix::checkPoolsInRules(pcRulesExp *rules)
{
  Errno rc = E_OK;
  int n = rules->stgRuleCount();
  if (n == 0) {
    rc = E_NO_PLACEMENT;
    rules->errMsgAppend(
      formatLimited(255, "%s", CatGets(CatalogSet, 79, "Policy has no storage pool placement rules!\n"))
        .text());
  }
  for (int i = 0; i < n; i++) {
    const char *pool = rules->stgPoolName(i);
    if (sgP->getStoragePoolId(pool) == -1) {
      rc = E_NO_PLACEMENT;
      rules->errMsgAppend(
        formatLimited(511,
                      CatGets(CatalogSet, 76,
                              "In rule '%1$s' (%2$d), '%3$s' is not a valid pool name.\n"),
                      rules->stgRuleName(i), i, pool)
          .text());
    }
  }
  return rc;
}

void PolicyPelix::report(MsgThing *sink, bool console, MsgThing::EWI kind,
                         const char *text)
{
  if (sink != nullptr)
    sink->mtprintf(kind, text);
  else if (console)
    consprintf(kind == MsgThing::Information ? stdout : stderr, "%s", text);
}

Errno PolicyPelix::loadRules(const char *text, int length, const char *policyName, bool console,
                             bool install, MsgThing *sink)
{
  if (text == nullptr || length <= 0) {
    int pools = sgP->getNSGPoolItems();
    Errno rc = E_OK;
    if (pools > 1) {
      report(sink, console, MsgThing::Warning,
             formatLimited(255,
                           CatGets(CatalogSet, 78,
                                   "There are %d storage pools but the policy file is missing or "
                                   "empty.\n"),
                           pools)
               .text());
      rc = E_NO_PLACEMENT;
    }
    return install ? E_OK : rc;
  }

  pcRulesExp *rules = pcRulesExp::pcRulesExpFactory();
  Errno rc = rules->loadRulesFromString(text, length, LineOffset) != 0 ? E_INVAL
                                                                       : checkPoolsInRules(rules);

  fcString name;
  if (policyName != nullptr) {
    name = policyName;
  } else {
    name = CatGets(CatalogSet, 66, "for stripe group ");
    name += sgP->getFullName();
  }

  if (rc != E_OK) {
    char rcText[16];
    snprintf(rcText, sizeof(rcText), "%d", rc);
    fcString message = fill(
      CatGets(CatalogSet, 74, "Error while validating policy `%s': rc=%d:\n%s"),
      {name.text(), rcText, rules->errMsgBuf()});
    report(sink, console, MsgThing::Error, message.text());
  }

  if (install && (rc == E_OK || rc == E_NO_PLACEMENT)) {
    mutex.acquire();
    delete ruleSet;
    ruleSet = rules;
    zapCache();
    fcString loaded =
      fill(CatGets(CatalogSet, 73, "Loaded policy `%s': %s"), {name.text(), rules->infMsgBuf()});
    report(sink, console, MsgThing::Information, loaded.text());
    mutex.release();
    return E_OK;
  }
  if (sink != nullptr && rc == E_OK) {
    fcString validated = fill(CatGets(CatalogSet, 77, "Validated policy `%s': %s"),
                              {name.text(), rules->infMsgBuf()});
    sink->mtprintf(MsgThing::Information, validated.text());
  }
  delete rules;
  return rc;
}

Errno PolicyPelix::validateRules(const char *text, int length, const char *policyName,
                                 MsgThing *sink)
{
  return loadRules(text, length, policyName, false, false, sink);
}

Errno PolicyPelix::installRules(const char *text, int length, const char *policyName,
                                bool console, MsgThing *sink)
{
  return loadRules(text, length, policyName, console, true, sink);
}

void PolicyPelix::dump()
{
  mutex.acquire();
  dprintf("PolicyPelix for %s: %s, %d placement rules\n", sgP->getFullName(),
          ruleSet != nullptr ? "policy installed" : "no policy", cacheEntries);
  for (int i = 0; i < cacheEntries; i++)
    dprintf("  rule %d '%s' pool '%s' id %d\n", i, ruleSet->stgRuleName(i),
            ruleSet->stgPoolName(i), poolIdCache[i]);
  mutex.release();
}
