#include "qx/tasking/traceCommand.h"

#include <stdio.h>
#include <string.h>

#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/linux/kxcalls.h"

namespace {

constexpr int kMaxClassWord = 256;

inline bool isBlank(char c)
{
  return c == ' ' || c == '\t';
}

// Stores the level and passes the pair on to the kernel module.
void setLevel(int traceClass, int level)
{
  TraceFlagsP[traceClass] = static_cast<signed char>(level);
  // The daemon's own level is set: a module that refuses keeps its level.
  (void)kxSetTraceLevel(traceClass, level);
}

int classNumber(const char *word)
{
  for (int i = 0; TraceNamesP[i].name != nullptr; i++)
    if (strcmp(TraceNamesP[i].name, word) == 0)
      return i;
  return -1;
}

int unknownClass(const char *word)
{
  consprintf(stderr, CatGets(18, 3, "Unknown trace class '%s'.\n"), word);
  return -1;
}

}  // namespace

int traceCommand(const char *text)
{
  const char *allWord = CatGets(18, 4, "all");
  const char *p = text != nullptr ? text : "";
  bool anyPair = false;
  for (;;)
  {
    while (isBlank(*p))
      p++;
    if (*p == '\0')
      break;
    // The class word, at most 256 characters; a longer word is cut and
    // matches no class.
    char word[kMaxClassWord + 1];
    size_t len = 0;
    for (; *p != '\0' && !isBlank(*p); p++)
      if (len < kMaxClassWord)
        word[len++] = *p;
    word[len] = '\0';
    while (isBlank(*p))
      p++;
    if (*p < '0' || *p > '9')
    {
      consprintf(stderr, CatGets(18, 24, "Non-numeric trace value '%c' after class '%s'.\n"), *p,
                 word);
      return -1;
    }
    int level = 0;
    for (; *p >= '0' && *p <= '9'; p++)
      if (level < TRACE_LEVEL_MAX)
        level = level * 10 + (*p - '0');
    if (level > TRACE_LEVEL_MAX)
      level = TRACE_LEVEL_MAX;
    anyPair = true;

    if (strcmp(word, allWord) == 0)
    {
      for (int c = 0; c < TRACE_CLASS_COUNT; c++)
        if (c != TRACE_user1 && c != TRACE_user2)
          setLevel(c, level);
    }
    else if (int c = classNumber(word); c >= 0)
      setLevel(c, level);
    else if (strcmp(word, "cetm") == 0)
      setLevel(TRACE_tm, level);
    else if (strcmp(word, "rtperf") == 0)
      setLevel(TRACE_io, level);
    else if (strcmp(word, "nfs") == 0)
    {
      // Switches the module's NFS tracing; the pairs after it are not read.
      (void)kxTrace(level == 0 ? 1 : 0);
      return 0;
    }
    else
      return unknownClass(word);
  }
  if (!anyPair)
    return unknownClass("");
  return 0;
}
