#include "qx/classes/basic/idToString.h"
#include "qx/classes/basic/idToStringTables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{
typedef const char *(*NameFn)(int);

struct Enumeration
{
  const char *name;   // as in "Unknown  <name>"
  NameFn fn;
  int members;        // how many values have a name of their own
  int first, last;    // lowest and highest member
};

#define E(name) #name, name##ToString

// Every enumeration with its member count and range.  A scan of the range
// (and a little beyond) must find exactly that many named values: a row lost
// or added in a table shows up here.
const Enumeration enumerations[] = {
  {E(BufferQueue_t), 7, 0, 6},
  {E(BufferType), 21, 0, 20},
  {E(whichBufListEnum), 3, 0, 2},
  {E(whichInstListEnum), 5, 0, 4},
  {E(accessPattern), 6, 0, 5},
  {E(prefetchStrategy), 5, 0, 4},
  {E(ineligibilityReason), 7, 0, 6},
  {E(CompoundKind), 4, 0, 3},
  {E(LogStatus), 4, 0, 3},
  {E(LogRecType), 57, 0, 56},
  {E(NodeStatus), 4, 0, 3},
  {E(cluster_type), 5, 0, 4},
  {E(gpdStatus), 5, 0, 4},
  {E(gpnStatus), 4, 0, 3},
  {E(gpnTrans), 4, 0, 3},
  {E(llcStatus), 4, 0, 3},
  {E(SGException), 11, 0, 10},
  {E(SGStatus), 7, 0, 6},
  {E(brmode), 4, 0, 3},
  {E(tokentype), 14, 0, 13},
  {E(objtype), 14, 0, 13},
  {E(objclass), 9, 0, 8},
  {E(objstatus), 3, 0, 2},
  {E(state), 5, 0, 4},
  {E(retObjType), 8, 0, 9},
  {E(smbCommand), 6, 0, 64},
  {E(inodestatus), 6, 0, 7},
  {E(mnodestatus), 3, 1, 4},
  {E(dsMode), 5, 0, 4},
  {E(diskop), 2, 0, 1},
  {E(qxcStatus), 9, 0, 8},
  {E(qxfattrcmd), 38, 10, 99},
  {E(qxfsattrcmd), 6, 30, 35},
  {E(EventsExporter), 13, 0, 12},
  {E(lockmode), 78, 0, 319},
  {E(StdThread), 278, 0, 277},
  {E(Mutex), 197, 0, 196},
  {E(Condvar), 145, 0, 144},
  {E(reason), 332, 1, 56 * 1024 + 1},
  {E(qxcMsg), 271, 0, 255 * 256},
};

#undef E

std::string unknownText(const Enumeration &e)
{
  return std::string("Unknown  ") + e.name;
}

TEST(idToString, MemberCountAndRangeOfEveryEnumeration)
{
  for (const Enumeration &e : enumerations)
  {
    SCOPED_TRACE(e.name);
    const std::string unknown = unknownText(e);
    int named = 0, lowest = INT_MAX, highest = INT_MIN;
    for (int v = e.first - 300; v <= e.last + 300; v++)
    {
      const char *text = e.fn(v);
      ASSERT_NE(text, nullptr) << v;
      if (unknown == text)
        continue;
      named++;
      lowest = std::min(lowest, v);
      highest = std::max(highest, v);
    }
    EXPECT_EQ(named, e.members);
    EXPECT_EQ(lowest, e.first);
    EXPECT_EQ(highest, e.last);
  }
}

TEST(idToString, ValuesOutsideEveryEnumerationAreUnknown)
{
  for (const Enumeration &e : enumerations)
  {
    SCOPED_TRACE(e.name);
    const std::string unknown = unknownText(e);
    for (int v : {-1, INT_MIN, INT_MAX, e.first - 1, e.last + 1})
      EXPECT_EQ(e.fn(v), unknown) << v;
  }
}

struct Sample
{
  NameFn fn;
  int value;
  const char *text;
};

// A few members of every enumeration: first, last, and the awkward ones
// (gaps, texts with blanks or punctuation, values built from two parts).
const Sample samples[] = {
  {BufferQueue_tToString, 0, "none"},
  {BufferQueue_tToString, 5, "noSteal"},
  {BufferQueue_tToString, 6, "done"},
  {BufferTypeToString, 0, "unknown"},
  {BufferTypeToString, 10, "LLIndBlock"},
  {BufferTypeToString, 20, "NSDserver"},
  {BufferTypeToString, 21, "Unknown  BufferType"},
  {BufferTypeToString, -1, "Unknown  BufferType"},
  {whichBufListEnumToString, 2, "writebehind"},
  {whichInstListEnumToString, 4, "gblPrefetch"},
  {accessPatternToString, 3, "fuzzySeq"},
  {accessPatternToString, 5, "dsAgent"},
  {prefetchStrategyToString, 4, "userDefined"},
  {ineligibilityReasonToString, 6, "predictShortSeq"},
  {CompoundKindToString, 0, "single record"},
  {CompoundKindToString, 3, "end compound record"},
  {LogStatusToString, 3, "in use"},
  {LogRecTypeToString, 0, "unused"},
  {LogRecTypeToString, 6, "ialloc pre-SGV901"},
  {LogRecTypeToString, 23, "imark to-be-deleted"},
  {LogRecTypeToString, 56, "ialloc"},
  {NodeStatusToString, 3, "failed"},
  {cluster_typeToString, 0, "SINGLE"},
  {cluster_typeToString, 3, "LC"},
  {cluster_typeToString, 4, "MESK"},
  {gpdStatusToString, 0, "gpdNoQuorum"},
  {gpdStatusToString, 4, "gpdLeave"},
  {gpnStatusToString, 3, "Leaving"},
  {gpnTransToString, 3, "Leave+Join"},
  {llcStatusToString, 3, "broken"},
  {SGExceptionToString, 0, "sgExceptionLocalPanic"},
  {SGExceptionToString, 10, "sgExceptionAdjustServeTM"},
  {SGStatusToString, 0, "state_unknown"},
  {SGStatusToString, 4, "recovering_phase3"},
  {brmodeToString, 3, "sx"},
  {tokentypeToString, 0, "None"},
  {tokentypeToString, 13, "Fileset"},
  {objtypeToString, 6, "SMBOpLk"},
  {objclassToString, 7, "AllocReg"},
  {objclassToString, 8, "Fileset"},
  {objstatusToString, 2, "uninitialized"},
  {stateToString, 0, "STABLE"},
  {stateToString, 4, "NO_CHANGE"},
  {retObjTypeToString, 2, "RETURNABLE_RANGE"},
  {retObjTypeToString, 3, "Unknown  retObjType"},
  {retObjTypeToString, 4, "RETURNABLE_MULTIACQUIRE"},
  {retObjTypeToString, 5, "Unknown  retObjType"},
  {retObjTypeToString, 9, "COPYSET_RANGE_OBJECT"},
  {smbCommandToString, 0, ""},
  {smbCommandToString, 3, "Unknown  smbCommand"},
  {smbCommandToString, 8, "Modify"},
  {smbCommandToString, 64, "Return"},
  {inodestatusToString, 1, "USERFILE"},
  {inodestatusToString, 2, "Unknown  inodestatus"},
  {inodestatusToString, 4, "Unknown  inodestatus"},
  {inodestatusToString, 7, "INVALID"},
  {mnodestatusToString, 0, "Unknown  mnodestatus"},
  {mnodestatusToString, 2, "becoming mnode"},
  {mnodestatusToString, 3, "Unknown  mnodestatus"},
  {mnodestatusToString, 4, "active mnode"},
  {dsModeToString, 4, "exitingDS"},
  {diskopToString, 0, "read"},
  {diskopToString, 1, "write"},
  {qxcStatusToString, 8, "being_received"},
  {qxcStatusToString, 9, "Unknown  qxcStatus"},
  {qxfattrcmdToString, 10, "SET_BUFFERING"},
  {qxfattrcmdToString, 14, "Unknown  qxfattrcmd"},
  {qxfattrcmdToString, 51, "KOVA_OPEN_FSSNAPHANDLE"},
  {qxfattrcmdToString, 52, "Unknown  qxfattrcmd"},
  {qxfattrcmdToString, 99, "TEST_LOCK_PERF"},
  {qxfsattrcmdToString, 30, "HANDLE_VIA_NAME"},
  {qxfsattrcmdToString, 35, "RESTORE_VIA_HANDLE"},
  {qxfsattrcmdToString, 0, "Unknown  qxfsattrcmd"},
  {EventsExporterToString, 0, "appendExporterEvent"},
  {EventsExporterToString, 12, "bxpmonDump"},
  {lockmodeToString, 0, "nl"},
  {lockmodeToString, 5, "Unknown  lockmode"},
  {lockmodeToString, 15, "rs+wo"},
  {lockmodeToString, 31, "rs+wa"},
  {lockmodeToString, 63, "xw"},
  {lockmodeToString, 64, "(A:    D:   )"},
  {lockmodeToString, 65, "(A:    D:  A)"},
  {lockmodeToString, 72, "(A:  A D:   )"},
  {lockmodeToString, 96, "(A:R   D:   )"},
  {lockmodeToString, 111, "(A:R A D:RMA)"},
  {lockmodeToString, 127, "(A:RMA D:RMA)"},
  {lockmodeToString, 128, "Unknown  lockmode"},
  {lockmodeToString, 319, "lx"},
  {StdThreadToString, 0, "Unknown"},
  {StdThreadToString, 2, "Main"},
  {StdThreadToString, 61, "Daemon startup"},
  {StdThreadToString, 90, "Pool rebalancer"},
  {StdThreadToString, 201, "qxsnapshot command"},
  {StdThreadToString, 277, "Quotactl Thread"},
  {StdThreadToString, 288, "Unknown  StdThread"},
  {MutexToString, 0, "Unknown"},
  {MutexToString, 41, "unused 29"},
  {MutexToString, 103, "Thread state mutex"},
  {MutexToString, 195, "SGDescCacheMutex"},
  {MutexToString, 196, "SGAllocMapSegmentMutex"},
  {MutexToString, 197, "Unknown  Mutex"},
  {CondvarToString, 10, "unused 0A"},
  {CondvarToString, 71, "unused"},
  {CondvarToString, 132, "TimeoutWatcherCondvar"},
  {CondvarToString, 144, "SGAllocSetCondVar"},
  {CondvarToString, 145, "Unknown  Condvar"},
  {reasonToString, 0, "Unknown  reason"},
  {reasonToString, 1, "ceded processor"},
  {reasonToString, 2049, "waiting for worker threads"},
  {reasonToString, 8192 + 16, "Unknown  reason"},
  {reasonToString, 13312 + 4, "\"brixadm test hold\" pausing"},
  {reasonToString, 38912 + 3, "Parallel fsck work export waiting on server.\n"},
  {reasonToString, 18445, "Idle thread waiting for work"},
  {reasonToString, 57345, "wait to retry pin"},
  {qxcMsgToString, 0, "TESTSVC_ECHO"},
  {qxcMsgToString, 251 * 256, "connect"},
  {qxcMsgToString, 65280, "reply"},
  {qxcMsgToString, 3585, "ccMsgDiskLease"},
  {qxcMsgToString, 33 * 256 + 2, "unused"},
  {qxcMsgToString, 30 * 256 + 8, "almMsgTypeDeallocBlock"},
  {qxcMsgToString, 19, "bxpmonMsgRequest"},
  {qxcMsgToString, 255 * 256 + 1, "Unknown  qxcMsg"},
};

TEST(idToString, SampleMembersOfEveryEnumeration)
{
  for (const Sample &s : samples)
  {
    const char *text = s.fn(s.value);
    ASSERT_NE(text, nullptr) << s.value;
    EXPECT_STREQ(text, s.text) << "value " << s.value;
  }
}

TEST(idToString, SamplesCoverEveryEnumeration)
{
  for (const Enumeration &e : enumerations)
  {
    bool found = false;
    for (const Sample &s : samples)
      found = found || s.fn == e.fn;
    EXPECT_TRUE(found) << e.name;
  }
}

TEST(idToString, LockModePairsSpellTheirBits)
{
  auto spell = [](int bits) {
    return std::string((bits & 4) ? "R" : " ") + ((bits & 2) ? "M" : " ") +
           ((bits & 1) ? "A" : " ");
  };
  for (int a = 0; a < 8; a++)
    for (int d = 0; d < 8; d++)
      EXPECT_EQ(lockmodeToString(64 + a * 8 + d),
                "(A:" + spell(a) + " D:" + spell(d) + ")");
}

// The table-driven checks below expand the tables themselves, to check the
// rules their rows must follow.

struct ThreadCount
{
  int perPool[13] = {};
  int renamed = 0;
  int sameText = 0;
};

TEST(idToString, ThreadNamesByDefaultPool)
{
  ThreadCount c;
#define T(number, pool, text)                        \
  c.perPool[pool]++;                                 \
  c.sameText += std::strcmp(StdThreadToString(number), text) == 0;
#define R(number, pool, tableText, ownText)          \
  c.perPool[pool]++;                                 \
  c.renamed++;                                       \
  EXPECT_STREQ(StdThreadToString(number), ownText) << number;
  KOVA_NAMES_StdThread(T, R)
#undef T
#undef R
  const int expected[13] = {168, 55, 23, 4, 3, 9, 1, 1, 1, 10, 1, 1, 1};
  for (int pool = 0; pool < 13; pool++)
    EXPECT_EQ(c.perPool[pool], expected[pool]) << "pool " << pool;
  EXPECT_EQ(c.renamed, 20);
  EXPECT_EQ(c.sameText, 278 - 20);
}

// Unused mutex and condition variable numbers are named "unused" and the
// number in two upper-case hexadecimal digits.
TEST(idToString, UnusedLockNamesCarryTheirNumberInHex)
{
  int unusedMutexes = 0, unusedCondvars = 0;
  for (NameFn fn : {MutexToString, CondvarToString})
    for (int v = 0; v < 256; v++)
    {
      const char *text = fn(v);
      if (std::strncmp(text, "unused ", 7) != 0)
        continue;
      char want[16];
      std::snprintf(want, sizeof want, "unused %02X", v);
      EXPECT_STREQ(text, want);
      (fn == MutexToString ? unusedMutexes : unusedCondvars)++;
    }
  EXPECT_EQ(unusedMutexes, 25);
  EXPECT_EQ(unusedCondvars, 20);
}

}  // namespace
