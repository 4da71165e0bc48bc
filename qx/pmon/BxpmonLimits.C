#include "qx/pmon/BxpmonLimits.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/pmon/BxpmonDispatch.h"
#include "qx/pmon/BxpmonHistResponse.h"
#include "qx/pmon/BxpmonMsg.h"
#include "qx/pmon/BxpmonNodeNugget.h"
#include "qx/pmon/BxpmonNsdStats.h"
#include "qx/pmon/BxpmonRanges.h"
#include "qx/pmon/exporter/EEConnType.h"
#include "qx/pmon/exporter/EventsExporterAnchor.h"

namespace {

// A complete decimal integer within [low, high].
bool wholeNumber(const char *text, long low, long high, long *valueP)
{
  if (text == nullptr || *text == '\0')
    return false;
  char *endP = nullptr;
  errno = 0;
  long v = strtol(text, &endP, 10);
  if (errno != 0 || *endP != '\0' || v < low || v > high)
    return false;
  *valueP = v;
  return true;
}

// A count of "test": decimal, a missing or bad one reads as 0.
int testWordCount(const char *text)
{
  if (text == nullptr)
    return 0;
  long v = strtol(text, nullptr, 10);
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

Errno maxBuffer(EEReply *replyP)
{
  char line[1025];
  memset(line, '*', 1023);
  line[1023] = '\n';
  line[1024] = '\0';
  for (int i = 0; i <= 0x20000; i++)
    if (replyP->add("%s", line) != E_OK)
      return E_NOMEM;
  return E_OK;
}

Errno maxItems(EEReply *replyP)
{
  for (int i = 0; i <= 0x200000; i++)
    if (replyP->add("test data %d\n", i) != E_OK)
      return E_NOMEM;
  return E_OK;
}

Errno mallocFailure(const char *request, const BxpmonNodeNugget &me, const char *sub, const char *rest,
                    EEReply *replyP)
{
  const int count = testWordCount(rest);
  for (int i = 1; i <= count; i++)
    if (replyP->add("_bxpmon::%s_ _n_ %s _nn_ %s _req_ %s %d/%d\n", request, me.addr, me.name, sub, i, count) !=
        E_OK)
      break;
  return E_NOMEM;
}

Errno justMe(const char *request, const BxpmonNodeNugget &me, const char *sub, const char *rest, EEReply *replyP)
{
  // One word, "on" or "off", blanks after it allowed.
  const size_t len = rest != nullptr ? strcspn(rest, " \t\n") : 0;
  if (len == 0 || rest[len + strspn(rest + len, " \t\n")] != '\0' ||
      (strncmp(rest, "on", len) != 0 && strncmp(rest, "off", len) != 0) || (len != 2 && len != 3))
    return 216;
  const char *word = len == 2 ? "on" : "off";
  const int was = __atomic_exchange_n(&bxpmon_nodeList_justMe_disabled, len == 3 ? 1 : 0,
                                      __ATOMIC_RELAXED);
  const int now = __atomic_load_n(&bxpmon_nodeList_justMe_disabled, __ATOMIC_RELAXED);
  return replyP->add("_bxpmon::%s_ _n_ %s _nn_ %s _req_ %s %s _was_ %s _now_ %s\n", request, me.addr, me.name, sub,
                     word, was ? "disabled" : "enabled", now ? "disabled" : "enabled");
}

// "rpc" to this node, any other word beginning with it to every node of
// the cluster that takes broadcasts.
Errno rpc(const char *request, const BxpmonNodeNugget &me, const char *sub, const char *line, EEReply *replyP)
{
  if (line == nullptr)
    return 216;
  ClusterConfiguration *ccP = myClusterCfg();
  int room = ccP != nullptr && ccP->nodeCount > 0 ? ccP->nodeCount : 1;
  auto *destsP = static_cast<NodeAddr *>(malloc(sizeof(NodeAddr) * static_cast<size_t>(room)));
  if (destsP == nullptr)
    return E_NOMEM;
  int n = 0;
  if (strcmp(sub, "rpc") == 0 || ccP == nullptr)
    destsP[n++] = ccP != nullptr ? ccP->myAddr : myNodeAddr;
  else
    ccP->getLocalBcastDests(destsP, &n, true);
  Errno err = replyP->add("_bxpmon::%s_ _n_ %s _nn_ %s _req_ %s %s _cnt_ %d\n", request, me.addr, me.name, sub,
                          line, n);
  Errno rc = E_OK;
  if (err == E_OK)
    rc = n > 0 ? bxpmonSendRequest(ccP, destsP, n, line, replyP) : E_OK;
  free(destsP);
  if (err != E_OK || rc == E_NOMEM)
    return E_NOMEM;
  if (replyP->add("_bxpmon::%s_ _n_ %s _nn_ %s _req_ %s %s _rc_ %d\n", request, me.addr, me.name, sub, line, rc) !=
      E_OK)
    return E_NOMEM;
  return rc;
}

// The subcommands that set a word and echo it.
Errno setting(const char *request, const BxpmonNodeNugget &me, const char *sub, const char *rest, EEReply *replyP)
{
  int value = testWordCount(rest);
  if (strcmp(sub, "ds") == 0)
    __atomic_store_n(&bxpmon_synthetic_test_ds_count, value < 0 ? 0 : value, __ATOMIC_RELAXED);
  else
    return 216;
  return replyP->add("_bxpmon::%s_ _n_ %s _nn_ %s _req_ %s %d\n", request, me.addr, me.name, sub, value);
}

}  // namespace

Errno processBxpmon_clientLimit(const char *request, const char *number, EEReply *replyP)
{
  const int was = __atomic_load_n(&maxEventsExporterConcurrentConnections, __ATOMIC_RELAXED);
  int code = 0;
  long v = 0;
  if (number != nullptr)
  {
    if (wholeNumber(number, 1, EventsExporterAnchor::kCeilingConnections - 1, &v))
      __atomic_store_n(&maxEventsExporterConcurrentConnections, static_cast<int>(v), __ATOMIC_RELAXED);
    else
      code = E_INVAL;
  }
  BxpmonNodeNugget me;
  return replyP->add("_bxpmon::%s_ _n_ %s _nn_ %s _was_ %d _now_ %d _rc_ %d\n", request, me.addr, me.name, was,
                     __atomic_load_n(&maxEventsExporterConcurrentConnections, __ATOMIC_RELAXED), code);
}

Errno processBxpmon_moreRanges(const char *request, const char *number, EEReply *replyP)
{
  BxpmonNodeNugget me;
  int code = 0;
  long v = 0;
  char current[16];
  if (number != nullptr)
  {
    if (wholeNumber(number, 1, BxpmonRanges_AbsoluteMaximum, &v))
      for (int *p : {&BxpmonRequestRanges_Maximum, &BxpmonLatencyRanges_Maximum,
                     &BxpmonRequestRanges_PerDisk_Maximum, &BxpmonLatencyRanges_PerDisk_Maximum})
        __atomic_store_n(p, static_cast<int>(v), __ATOMIC_RELAXED);
    else
      code = E_INVAL;
  }
  else
  {
    snprintf(current, sizeof current, "%d", __atomic_load_n(&BxpmonRequestRanges_Maximum, __ATOMIC_RELAXED));
    number = current;
  }
  if (histogramSimpleResponse(request, number, nullptr, me, code, replyP) != E_OK)
    return E_NOMEM;
  return code;
}

Errno processBxpmon_test(int type, const char *request, const char *sub, const char *rest, EEReply *replyP)
{
  BxpmonNodeNugget me;
  if (type != eeNamedSocket)
  {
    if (replyP->add("_bxpmon::%s_ _n_ %s _nn_ %s _rc_ %d\n", request, me.addr, me.name, 216) != E_OK)
      return E_NOMEM;
    return 216;
  }
  if (sub == nullptr)
    return 216;
  if (strcmp(sub, "maxBuffer") == 0)
    return maxBuffer(replyP);
  if (strcmp(sub, "maxItems") == 0)
    return maxItems(replyP);
  if (strcmp(sub, "mallocFailure") == 0)
    return mallocFailure(request, me, sub, rest, replyP);
  if (strcmp(sub, "show") == 0)
    return replyP->add("_bxpmon::%s_ _n_ %s _nn_ %s _mb_ %d _mi_ %d\n", request, me.addr, me.name, 134217728,
                       2097152);
  if (strcmp(sub, "justMe") == 0)
    return justMe(request, me, sub, rest, replyP);
  if (strncmp(sub, "rpc", 3) == 0)
    return rpc(request, me, sub, rest, replyP);
  return setting(request, me, sub, rest, replyP);
}
