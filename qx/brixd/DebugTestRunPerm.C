// The debug command's "runperm" word: this node's admission of an
// administration program of a given kind held for a while, so that what
// the other kinds meet meanwhile can be seen (DebugTestCommand.h).  Its
// lines go straight to the command client as they happen.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qx/brixd/DebugCommand.h"
#include "qx/brixd/DebugTestCommand.h"
#include "qx/cfgmgr/sgmgr/RunPermission.h"
#include "qx/stripe/SGOpen.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Thread.h"

namespace {

const int kMaxWords = 5;
const int kLongestSleep = 86400;

struct Words
{
  char word[kMaxWords][129] = {};
  int n = 0;  // words seen, also those past kMaxWords
};

Words splitWords(const char *p)
{
  Words w;
  for (;;)
  {
    p += strspn(p, " \t");
    const size_t len = strcspn(p, " \t");
    if (len == 0)
      return w;
    if (w.n < kMaxWords)
    {
      const size_t kept = len < sizeof w.word[0] - 1 ? len : sizeof w.word[0] - 1;
      memcpy(w.word[w.n], p, kept);
      w.word[w.n][kept] = '\0';
    }
    w.n++;
    p += len;
  }
}

// The kind named by words i and i+1 (the two names that hold a blank)
// or by word i alone; *usedP the words it took.  -1 for none.
int kindOf(const Words &w, int i, int *usedP)
{
  if (i + 1 < w.n && i + 1 < kMaxWords)
  {
    // Two whole words, the blank and the terminator always fit.
    char two[2 * 129 + 2];
    const size_t a = strnlen(w.word[i], sizeof w.word[i]);
    const size_t b = strnlen(w.word[i + 1], sizeof w.word[i + 1]);
    memcpy(two, w.word[i], a);
    two[a] = ' ';
    memcpy(two + a + 1, w.word[i + 1], b);
    two[a + 1 + b] = '\0';
    for (int k = 0; k < RRMax; k++)
      if (strcmp(two, RunRequesterName(k)) == 0)
      {
        *usedP = 2;
        return k;
      }
  }
  for (int k = 0; k < RRMax; k++)
    if (strcmp(w.word[i], RunRequesterName(k)) == 0)
    {
      *usedP = 1;
      return k;
    }
  return -1;
}

void syntax(int client)
{
  (void)dcprintf(client, "Syntax: test runperm sgName whoAmISupposedToBe [sleepTime]\n");
  (void)dcprintf(client, "For example: test runperm sg0 qxadddisk 5\n");
}

}  // namespace

// "runperm FS KIND [SECONDS]": permission to run as KIND asked on FS,
// held SECONDS (1 when not given, at most a day) and given back.
int debugRunpermCommand(const char *, const char *after)
{
  const int client = debugCommandClient();
  const Words w = splitWords(after);
  if (w.n < 2)
  {
    syntax(client);
    return 0;
  }
  StripeGroup *sgP = nullptr;
  Errno err = StripeGroupCfg::useStripeGroupByName(&sgP, w.word[0], SG_USE_WAIT_CLEANUP, nullptr, -1);
  if (err == E_OK && sgP == nullptr)
    err = E_NOENT;
  if (err == E_OK && (err = sgP->openSG(client, OpenSGReadDesc)) != E_OK)
    sgP->EndUse();
  if (err != E_OK)
  {
    (void)dcprintf(client, "Invalid stripe group name '%s'\n", w.word[0]);
    return 0;
  }
  int used = 0;
  const int kind = kindOf(w, 1, &used);
  int seconds = 1;
  const int sleepAt = 1 + used;
  if (kind < 0)
    (void)dcprintf(client, "Invalid whoAmISupposedToBe '%s'\n", w.word[1]);
  else if (w.n > sleepAt + 1)
  {
    syntax(client);
    sgP->EndUse();
    return 0;
  }
  else if (w.n == sleepAt + 1)
  {
    char *end = nullptr;
    const long v = strtol(w.word[sleepAt], &end, 10);
    if (end == w.word[sleepAt] || *end != '\0' || v < 0 || v > kLongestSleep)
    {
      (void)dcprintf(client, "Invalid sleepTime '%s' (0 ... %d seconds)\n", w.word[sleepAt], kLongestSleep);
      sgP->EndUse();
      return 0;
    }
    seconds = static_cast<int>(v);
  }
  if (kind >= 0)
  {
    err = getPermissionToRun(sgP, client, kind);
    if (err != E_OK)
      (void)dcprintf(client, "Permission to run refused.  errno=%d.\n", err);
    else
    {
      (void)dcprintf(client, "Permission to run received.  Sleeping for %d.\n", seconds);
      (void)dcflush(client);
      Thread::delayFor(HiResTime(static_cast<uint32_t>(seconds), 0), -1, "brixadm test runperm");
      (void)dcprintf(client, "Releasing run permission.\n");
      (void)dcflush(client);
      relPermissionToRun(sgP, client, kind);
    }
  }
  sgP->EndUse();
  return 0;
}
