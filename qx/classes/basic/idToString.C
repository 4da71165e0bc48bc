// The value-to-name functions, each one switch generated from its table in
// idToStringTables.h (a value listed twice in a table fails to compile).
// No library calls, no writable state: the module builds this file as it is.
#include "qx/classes/basic/idToString.h"
#include "qx/classes/basic/idToStringTables.h"

#define KOVA_NAME_CASE(value, text) \
  case value:                       \
    return text;

// KOVA_TO_STRING_CASES(Enum, case macros...): the function of one table,
// whose rows the given macros turn into cases.
#define KOVA_TO_STRING_CASES(Enum, ...)  \
  const char *Enum##ToString(int value)  \
  {                                      \
    switch (value)                       \
    {                                    \
      KOVA_NAMES_##Enum(__VA_ARGS__)     \
      default:                           \
        return "Unknown  " #Enum;        \
    }                                    \
  }

#define KOVA_TO_STRING(Enum) KOVA_TO_STRING_CASES(Enum, KOVA_NAME_CASE)

KOVA_TO_STRING(BufferQueue_t)
KOVA_TO_STRING(BufferType)
KOVA_TO_STRING(whichBufListEnum)
KOVA_TO_STRING(whichInstListEnum)
KOVA_TO_STRING(accessPattern)
KOVA_TO_STRING(prefetchStrategy)
KOVA_TO_STRING(ineligibilityReason)
KOVA_TO_STRING(CompoundKind)
KOVA_TO_STRING(LogStatus)
KOVA_TO_STRING(NodeStatus)
KOVA_TO_STRING(cluster_type)
KOVA_TO_STRING(gpdStatus)
KOVA_TO_STRING(gpnStatus)
KOVA_TO_STRING(gpnTrans)
KOVA_TO_STRING(llcStatus)
KOVA_TO_STRING(SGException)
KOVA_TO_STRING(SGStatus)
KOVA_TO_STRING(brmode)
KOVA_TO_STRING(tokentype)
KOVA_TO_STRING(objtype)
KOVA_TO_STRING(objclass)
KOVA_TO_STRING(objstatus)
KOVA_TO_STRING(state)
KOVA_TO_STRING(retObjType)
KOVA_TO_STRING(smbCommand)
KOVA_TO_STRING(inodestatus)
KOVA_TO_STRING(mnodestatus)
KOVA_TO_STRING(dsMode)
KOVA_TO_STRING(diskop)
KOVA_TO_STRING(qxcStatus)
KOVA_TO_STRING(qxfattrcmd)
KOVA_TO_STRING(qxfsattrcmd)
KOVA_TO_STRING(EventsExporter)
KOVA_TO_STRING(LogRecType)

#define KOVA_THREAD_CASE(number, pool, text) \
  case number:                               \
    return text;
#define KOVA_RENAMED_THREAD_CASE(number, pool, tableText, ownText) \
  case number:                                                     \
    return ownText;

KOVA_TO_STRING_CASES(StdThread, KOVA_THREAD_CASE, KOVA_RENAMED_THREAD_CASE)

KOVA_TO_STRING(Mutex)
KOVA_TO_STRING(Condvar)

#define KOVA_REASON_CASE(component, index, text) \
  case (component) * 1024 + (index):             \
    return text;

KOVA_TO_STRING_CASES(reason, KOVA_REASON_CASE)

#define KOVA_QXCMSG_CASE(service, msg, text) \
  case (msg) * 256 + (service):              \
    return text;

KOVA_TO_STRING_CASES(qxcMsg, KOVA_QXCMSG_CASE)

// Lock modes 64 to 127 name a pair of 3-bit sets, a = (mode - 64) / 8 and
// d = (mode - 64) % 8, as "(A:aaa D:ddd)", each set spelt R, M, A for its
// bits 4, 2, 1 with a blank for a clear bit.  The 64 texts are built at
// compile time so that the function still returns constants.
namespace
{
const int FirstPairMode = 64;
const int NumPairModes = 64;

struct PairModeTexts
{
  char text[NumPairModes][sizeof "(A:RMA D:RMA)"];
};

constexpr void spellSet(char *p, int bits)
{
  p[0] = (bits & 4) ? 'R' : ' ';
  p[1] = (bits & 2) ? 'M' : ' ';
  p[2] = (bits & 1) ? 'A' : ' ';
}

constexpr PairModeTexts makePairModeTexts()
{
  PairModeTexts t{};
  for (int i = 0; i < NumPairModes; i++)
  {
    char *p = t.text[i];
    p[0] = '(';
    p[1] = 'A';
    p[2] = ':';
    spellSet(p + 3, i / 8);
    p[6] = ' ';
    p[7] = 'D';
    p[8] = ':';
    spellSet(p + 9, i % 8);
    p[12] = ')';
    p[13] = '\0';
  }
  return t;
}

constexpr PairModeTexts pairModeTexts = makePairModeTexts();
}  // namespace

const char *lockmodeToString(int value)
{
  switch (value)
  {
    KOVA_NAMES_lockmode(KOVA_NAME_CASE)
    default:
      if (value >= FirstPairMode && value < FirstPairMode + NumPairModes)
        return pairModeTexts.text[value - FirstPairMode];
      return "Unknown  lockmode";
  }
}
