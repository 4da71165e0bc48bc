#include "qx/tasking/ConfigFile.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/NodeInterfaces.h"
#include "qx/tasking/ConfigExpr.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/daemonGlobals.h"

namespace {

IpAddr ip(const char *text)
{
  return IpAddr(inet_addr(text));
}

// Host names in node lists: "node1" is this node (10.1.1.1), "node2"
// another; nothing else resolves.
int fakeLookup(const char *name, struct hostent *ret, char *buf, size_t buflen,
               struct hostent **result, int *hErrnoP)
{
  *result = nullptr;
  IpAddr a = strcmp(name, "node1") == 0 ? ip("10.1.1.1")
             : strcmp(name, "node2") == 0 ? ip("10.2.2.2")
                                          : IpAddr();
  if (a.isNone())
  {
    *hErrnoP = HOST_NOT_FOUND;
    return 0;
  }
  uint32_t v = a.value();
  memcpy(buf, &v, 4);
  char **list = reinterpret_cast<char **>(buf + 8);
  list[0] = buf;
  list[1] = nullptr;
  ret->h_name = const_cast<char *>(name);
  ret->h_aliases = list + 1;
  ret->h_addrtype = AF_INET;
  ret->h_length = 4;
  ret->h_addr_list = list;
  *result = ret;
  return 0;
}

time_t configFixedClock()
{
  return 1797372703;
}

void removeTree(const std::string &path)
{
  std::string cmd = "rm -rf '" + path + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
}

// Every test reads files in a directory of its own, with the settings at
// their initial values, the segment words as start-up sets them, and this
// node's only interface at 10.1.1.1.
class ConfigFileTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    std::string tmpl = ::testing::TempDir() + "kovacfgXXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    savedDir = ConfigDirP;
    ConfigDirP = dir.data();
    free(configFileNameP);
    configFileNameP = nullptr;
    resetConfigSettings();
    resetSegmentWords();
    SharedSegmentBase = reinterpret_cast<char *>(segMemory);
    llc_my_interfaces.clear();
    ASSERT_EQ(llc_my_interfaces.addip(ip("10.1.1.1"), ip("255.255.0.0")), E_OK);
    IpAddr::lookupP = fakeLookup;
    consoleClockP = configFixedClock;
    char buf[CONSOLE_TIME_LEN];
    prefix = std::string(consoleTime(buf)) + ": ";
  }
  void TearDown() override
  {
    resetConfigSettings();
    free(configFileNameP);
    configFileNameP = nullptr;
    ConfigDirP = savedDir;
    SharedSegmentBase = nullptr;
    llc_my_interfaces.clear();
    IpAddr::lookupP = savedLookup;
    consoleClockP = savedClock;
    removeTree(dir);
  }

  std::string path(const char *name = CFG_FILE_NAME) { return dir + "/" + name; }

  void write(const std::string &content, const char *name = CFG_FILE_NAME)
  {
    int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
  }

  // Writes `content` and reads it in pass 1, pass 2 or both (3); returns
  // what was printed on standard error, without the console time prefix.
  std::string read(const std::string &content, int passes = 1)
  {
    write(content);
    ::testing::internal::CaptureStderr();
    for (int pass = 1; pass <= 2; pass++)
      if (passes & pass)
      {
        EXPECT_EQ(parse_cfg(CFG_FILE_NAME, pass), 0);
      }
    return untimed(::testing::internal::GetCapturedStderr());
  }

  std::string untimed(std::string text)
  {
    for (size_t at; (at = text.find(prefix)) != std::string::npos;)
      text.erase(at, prefix.size());
    return text;
  }

  // A message with "{file}" standing for the file's path.
  std::string message(const std::string &text)
  {
    std::string out = text;
    for (size_t at; (at = out.find("{file}")) != std::string::npos;)
      out.replace(at, 6, path());
    return out;
  }

  std::string dir;
  char *savedDir = nullptr;
  // The root record whose configuration words pass 2 writes, with the
  // values the segment's creation gives them.
  alignas(SharedSeg) static inline unsigned char segMemory[sizeof(SharedSeg)];
  static void resetSegmentWords()
  {
    memset(segMemory, 0, sizeof(segMemory));
    SharedSeg &seg = *reinterpret_cast<SharedSeg *>(segMemory);
    seg.watchdogtimeout = 20;
    seg.pinDataKB = 4096;
    seg.pinStackKB = 256;
    seg.maxblocksize = 0x100000;
    seg.writebehindThreshhold = 0x80000;
    seg.seqDiscardThreshhold = 0x100000;
    seg.dmapiEnable = 1;
    seg.uidExpiration = 36000;
    seg.maxNFSDelegationTimeout = 60;
  }
  IpAddr::HostLookup savedLookup = IpAddr::lookupP;
  time_t (*savedClock)() = consoleClockP;
  std::string prefix;
};

struct Case
{
  const char *text;      // the file
  int passes;            // 1, 2 or both (3)
  std::function<long long()> get;
  long long expected;
  std::string messages;  // standard error; {file} is the path
};

std::string bad(int lineNo)
{
  return "Bad config file entry in {file}, line " + std::to_string(lineNo) + ".\n";
}

const std::string BAD1 = bad(1);
const std::string BAD2 = bad(2);

long long pagePool()
{
  return PagePoolSize;
}

// Lines in one table: each file, the setting it changes and the messages.
TEST_F(ConfigFileTest, KeyLines)
{
  const Case cases[] = {
    // Key forms: the one character after the keyword is dropped.
    {"pagepool 8M\nPagePool 64m", 1, pagePool, 67108864, ""},
    {"pagepool 8M\npagepool=64M", 1, pagePool, 67108864, ""},
    {"pagepool 8M\npagepool:64M", 1, pagePool, 67108864, ""},
    {"pagepool 8M\n  pagepool\t64M # big  \n", 1, pagePool, 67108864, ""},
    {"pagepool 8M\npagepool = 64M", 1, pagePool, 8388608, BAD2},
    {"pagepool = 64M", 1, pagePool, 67108864, BAD1},
    {"pagepool 64M x", 1, pagePool, 67108864, BAD1},
    {"pagepool", 1, pagePool, 67108864, BAD1},
    {"# pagepool 8M\n\n   \n  #x\npagepool 8M", 1, pagePool, 8388608, ""},
    {"pagepool #8M", 1, pagePool, 67108864, BAD1},  // the value is empty
    // Numbers too large for 64 bits are refused.
    {"pagepool 17179869184G", 1, pagePool, 67108864, BAD1},
    {"pagepool 9223372036854775808", 1, pagePool, 67108864, BAD1},
    {"pagepool 99999999999999999999", 1, pagePool, 67108864, BAD1},
    // Ranges.
    {"pagepool 1M", 1, pagePool, 4194304,
     "Value '1048576' for 'pagepool' is out of range in {file}.\n"
     "  Valid values are 4194304 through 9223372036854775807. 4194304 used.\n"},
    {"maxfilestocache 200000", 1, [] { return maxFilesToCache; }, 100000,
     "Value '200000' for 'maxFilesToCache' is out of range in {file}.\n"
     "  Valid values are 1 through 100000. 100000 used.\n"},
    // The whole number is compared with the bounds, on its own side of
    // them: beyond 32 bits it is not read as its low bits.
    {"maxfilestocache 4294967297", 1, [] { return maxFilesToCache; }, 100000,
     "Value '4294967297' for 'maxFilesToCache' is out of range in {file}.\n"
     "  Valid values are 1 through 100000. 100000 used.\n"},
    {"leasedmstimeout -2147483649", 1, [] { return cfgLeaseDMSTimeout; }, -1,
     "Value '-2147483649' for 'leaseDMSTimeout' is out of range in {file}.\n"
     "  Valid values are -1 through 1800. -1 used.\n"},
    {"socketrcvbuffersize -4294967296", 1, [] { return SocketRcvBufferSize; }, 0,
     "Value '-4294967296' for 'socketrcvbuffersize' is out of range in {file}.\n"
     "  Valid values are 0 through 2147483647. 0 used.\n"},
    {"maxfilestocache 10 # comment", 1, [] { return maxFilesToCache; }, 10, ""},
    {"tokenmemlimit 1G", 1, [] { return TokenMemLimit; }, 268435456,
     "Value '1073741824' for 'tokenMemLimit' is out of range in {file}.\n"
     "  Valid values are 268435456 through 268435456. 268435456 used.\n"},
    {"leasedmstimeout -1", 1, [] { return cfgLeaseDMSTimeout; }, -1, ""},
    // A plain value beyond 32 bits is refused, not cut to its low bits
    // (5000000000 would be 705032704): the setting keeps its value.
    {"qxctcpport 5000000000", 1, [] { return qxcTcpPort; }, 1191,
     "Value '5000000000' for 'qxctcpport' is out of range in {file}.\n"
     "  Valid values are -2147483648 through 2147483647. 1191 used.\n"},
    {"qxctcpport 1200\nqxctcpport -4294967296", 1, [] { return qxcTcpPort; }, 1200,
     "Value '-4294967296' for 'qxctcpport' is out of range in {file}.\n"
     "  Valid values are -2147483648 through 2147483647. 1200 used.\n"},
    {"watchdogtimeout 4294967297", 2, [] { return shSeg()->watchdogtimeout; }, 20,
     "Value '4294967297' for 'watchdogtimeout' is out of range in {file}.\n"
     "  Valid values are -2147483648 through 2147483647. 20 used.\n"},
    {"clusterid 18446744073709551615", 1, [] { return myClusterId == UINT64_MAX; }, 1, ""},
    {"clusterid 0", 1, [] { return myClusterId; }, 1,
     "Value '0' for 'clusterid' is out of range in {file}.\n"
     "  Valid values are 1 through -1. 1 used.\n"},
    // maxstatcache starts from four times the files to cache.
    {"maxfilestocache 2000\nmaxstatcache x", 1, [] { return maxStatCache; }, 8000, BAD2},
    {"maxfilestocache 2000\nmaxstatcache 5", 1, [] { return maxStatCache; }, 5, ""},
    // Booleans: a bad value sets 0.
    {"autosgloadbalance yes\nautosgloadbalance maybe", 1, [] { return autoSgLoadBalance; }, 0,
     BAD2},
    {"autosgloadbalance yes\nautosgloadbalance", 1, [] { return autoSgLoadBalance; }, 0,
     BAD2},
    {"autosgloadbalance TRUE", 1, [] { return autoSgLoadBalance; }, 1, ""},
    {"listenonallinterfaces 0", 1, [] { return listenOnAllInterfaces; }, 0, ""},
    {"asyncsocketnotify yes", 1, [] { return socketMethod; }, 1, ""},
    {"asyncsocketnotify no", 1, [] { return socketMethod; }, 2, ""},
    {"panicondiskfail Meta", 1, [] { return panicOnDiskFail; }, 2, ""},
    {"unmountondiskfail yes", 1, [] { return panicOnDiskFail; }, 1, ""},
    {"panicondiskfail meta\npanicondiskfail sometimes", 1, [] { return panicOnDiskFail; }, 0,
     BAD2},
    {"pindaemon yes\npindaemon no", 1, [] { return PinDaemonKeyword; }, 1, ""},
    // Disk quorum: only the exact word "No" keeps it off.
    {"tiebreakerdisks No", 1, [] { return minQ; }, 0, ""},
    {"tiebreakerdisks no", 1, [] { return minQ; }, 1, ""},
    {"diskquorum d1;d2", 1, [] { return minQ; }, 1, ""},
    // Words.
    {"clustertype HALVEX", 1, [] { return clusterType; }, 2, ""},
    {"clustertype single", 1, [] { return clusterType; }, 0, ""},
    {"clustertype bogus", 1, [] { return clusterType; }, 3, ""},
    {"readreplicapolicy Local", 2, [] { return shSeg()->readReplicaPolicy; }, 1, ""},
    {"readreplicapolicy local\nreadreplicapolicy fastest", 2,
     [] { return shSeg()->readReplicaPolicy; }, 1, BAD2},
    // Addresses.
    {"qxcprimary 10.0.0.5", 1, [] { return qxcPrimary == ip("10.0.0.5"); }, 1,
     "obsolete qxcPrimary specified\n"},
    {"qxcprimary 0.0.0.0", 1, [] { return qxcPrimary.value(); }, 0, ""},
    {"qxcprimary 10.0.0.256", 1, [] { return qxcPrimary.isNone(); }, 1, BAD1},
    // DMAPI time-outs above a day mean none.
    {"dmapieventtimeout 90000000", 1, [] { return MaxDmEventTimeout; }, -1, ""},
    {"dmapieventtimeout 86399999", 1, [] { return MaxDmEventTimeout; }, 86399999, ""},
    {"dmapimounttimeout 86400", 1, [] { return MaxDmMountTimeout; }, -1, ""},
    {"dmapimounttimeout 86399", 1, [] { return MaxDmMountTimeout; }, 86399, ""},
    {"dmapisessionfailuretimeout 86400", 1, [] { return MaxDmSessionFailureTimeout; }, -1, ""},
    // Thread counts.
    {"prefetchthreads 120\nworker1threads 100", 1,
     [] { return MaxPrefetchThreads * 1000 + MaxWorkerThreads; }, 89075,
     "Sum of prefetchthreads(120) and worker1threads(100) exceeds 164. Reducing them to 89 and "
     "75\n"},
    {"prefetchthreads 100\nworker1threads 80", 1,
     [] { return MaxPrefetchThreads * 1000 + MaxWorkerThreads; }, 91073,
     "Sum of prefetchthreads(100) and worker1threads(80) exceeds 164. Reducing them to 91 and "
     "73\n"},
    {"prefetchthreads 100\nworker1threads 64", 1,
     [] { return MaxPrefetchThreads * 1000 + MaxWorkerThreads; }, 100064, ""},
    {"nsdminworkerthreads 64", 1, [] { return nsdMaxWorkerThreads; }, 64, ""},
    // Pass 2 and the shared segment's words.
    {"pinmaster stack:512K data:16M", 2,
     [] { return shSeg()->pinStackKB * 100000LL + shSeg()->pinDataKB; },
     512 * 100000LL + 16384, ""},
    {"pinmaster stack:1M", 2,
     [] { return shSeg()->pinStackKB * 100000LL + shSeg()->pinDataKB; },
     1024 * 100000LL + 4096, ""},
    {"pinmaster data:16M", 2,
     [] { return shSeg()->pinStackKB * 100000LL + shSeg()->pinDataKB; },
     256 * 100000LL + 4096, ""},
    {"pinmaster stack:32K", 2, [] { return shSeg()->pinStackKB; }, 64,
     "Value '32768' for 'pinmaster stack:' is out of range in {file}.\n"
     "  Valid values are 65536 through 4194304. 65536 used.\n"},
    {"maxblocksize 4M", 2, [] { return shSeg()->maxblocksize; }, 4194304, ""},
    {"enablenfscluster yes", 2, [] { return shSeg()->enableNFSCluster; }, 1, ""},
    {"watchdogtimeout 45", 2, [] { return shSeg()->watchdogtimeout; }, 45, ""},
    {"uidexpiration 7", 2, [] { return shSeg()->uidExpiration; }, 7, ""},
    {"maxfilestocache 500\nmaxinodedeallochistory 600", 3,
     [] { return maxInodeDeallocHistory; }, 500,
     "Value '600' for 'maxInodeDeallocHistory' is out of range in {file}.\n"
     "  Valid values are 0 through 500. 500 used.\n"},
    // Each key in its own pass; the other pass ignores it silently.
    {"priority 50", 1, [] { return MasterPriority; }, 40, ""},
    {"priority 50", 2, [] { return MasterPriority; }, 50, ""},
    {"pagepool 8M", 2, pagePool, 67108864, ""},
    {"priority x\npagepool x", 3, pagePool, 67108864, BAD2 + BAD1},
    {"mallocsize 5\nmultinode yes\ncomm_protocol TCP\nworker2threads 9", 3, pagePool, 67108864,
     ""},
    // Unknown keywords: reported once, as written.
    {"FooBar 1", 3, pagePool, 67108864, "Unknown config parameter \"FooBar\" in {file}, line 1.\n"},
    {"pagepool 8M\n=5", 1, pagePool, 8388608, "Unknown config parameter \"\" in {file}, line 2.\n"},
    // Node lists decide which lines apply.
    {"[10.9.9.9]\nmaxmbps 500", 1, [] { return maxMBpS; }, 150, ""},
    {"[10.9.9.9]\nmaxmbps x\nmaxmbps 500\n[common]\nmaxmbps 600", 1, [] { return maxMBpS; }, 600,
     ""},
    {"[10.9.9.9, 10.1.1.1]\nmaxmbps 500", 1, [] { return maxMBpS; }, 500, ""},
    {"[ 10.1.1.1 ]\nmaxmbps 500\n[node2]\nmaxmbps 600", 1, [] { return maxMBpS; }, 500, ""},
    {"[node1]\nmaxmbps 500", 1, [] { return maxMBpS; }, 500, ""},
    {"[bogus 10.1.1.1]\nmaxmbps 500", 1, [] { return maxMBpS; }, 500, BAD1},
    {"[10.9.9.9,common]\nmaxmbps 500", 1, [] { return maxMBpS; }, 150, BAD1},
    {"[10.9.9.9]\n[10.1.1.1]\nmaxmbps 500", 1, [] { return maxMBpS; }, 500, ""},
    {"[10.9.9.9]\nmaxmbps 500", 3, [] { return maxMBpS; }, 150, ""},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.text);
    resetConfigSettings();
    resetSegmentWords();
    EXPECT_EQ(read(c.text, c.passes), message(c.messages));
    EXPECT_EQ(c.get(), c.expected);
  }
}

TEST_F(ConfigFileTest, OverlongKeywordIsUnknown)
{
  std::string keyword(300, 'k');
  EXPECT_EQ(read(keyword + " 1\n" + std::string(254, 'k') + " 2"),
            message("Unknown config parameter \"" + keyword + "\" in {file}, line 1.\n" +
                    "Unknown config parameter \"" + std::string(254, 'k') +
                    "\" in {file}, line 2.\n"));
}

// A NUL ends a line's text as a newline does, but only newlines count
// lines: messages name the line an editor shows, also for the text after
// the NUL.
TEST_F(ConfigFileTest, NulEndsALine)
{
  std::string text("maxmbps 500\0pagepool 8M\nhotlistpct x\n", 37);
  EXPECT_EQ(read(text), message(bad(2)));
  EXPECT_EQ(maxMBpS, 500);
  EXPECT_EQ(PagePoolSize, 8388608);
  EXPECT_EQ(HotListPct, 10);
  text = std::string("maxmbps 600\0\0prefetchpct y\n\0\nstealhistlen z", 43);
  EXPECT_EQ(read(text), message(bad(1) + bad(3)));
  EXPECT_EQ(maxMBpS, 600);
}

TEST_F(ConfigFileTest, TextValues)
{
  EXPECT_EQ(read("clustername c1\nuiddomain d1\nsubnets 10.0.0.0/8  \n"
                 "cipherlist AES128 # not a comment\nopenssllibname libssl.so.3"),
            "");
  EXPECT_STREQ(myClusterNameP, "c1");
  EXPECT_STREQ(myUidDomainP, "d1");
  EXPECT_STREQ(qxcSubnetsP, "10.0.0.0/8");
  EXPECT_STREQ(cfgCipherList, "AES128 # not a comment");
  EXPECT_STREQ(opensslLibName, "libssl.so.3");

  resetConfigSettings();
  EXPECT_EQ(read("uiddomain d1\nclustername c1"), "");
  EXPECT_STREQ(myClusterNameP, "c1");
  EXPECT_STREQ(myUidDomainP, "c1");
  EXPECT_EQ(qxcSubnetsP, nullptr);
  EXPECT_STREQ(cfgCipherList, "EMPTY");
}

TEST_F(ConfigFileTest, DumpSettings)
{
  EXPECT_EQ(read("datastructuredump no\ndatastructuredumponsgpanic /var/dumps"), "");
  EXPECT_EQ(DumpDataStructuresOnError, 0u);
  EXPECT_STREQ(DumpDataStructuresOnErrorDir, "/tmp/brix");
  EXPECT_EQ(DumpDataStructuresOnSGPanic, 1u);
  EXPECT_STREQ(DumpDataStructuresOnSGPanicDir, "/var/dumps");

  // No value names no directory.
  EXPECT_EQ(read("datastructuredumponsgpanic false\ndatastructuredumponsgpanic"),
            message(bad(2)));
  EXPECT_EQ(DumpDataStructuresOnSGPanic, 0u);
  EXPECT_STREQ(DumpDataStructuresOnSGPanicDir, "/var/dumps");
}

TEST_F(ConfigFileTest, EnvironmentVariables)
{
  unsetenv("KOVA_CFG_A");
  unsetenv("KOVA_CFG_B");
  unsetenv("KOVA_CFG_C");
  std::string longValue(300, 'v');
  std::string value = "KOVA_CFG_A 'two words'\tKOVA_CFG_B \"x\" KOVA_CFG_LONG " + longValue +
                      " KOVA_CFG_C";
  EXPECT_EQ(read("envvar " + value), "");
  EXPECT_EQ(myEnvVarStringP, value);
  EXPECT_STREQ(getenv("KOVA_CFG_A"), "two words");
  EXPECT_STREQ(getenv("KOVA_CFG_B"), "x");
  EXPECT_EQ(getenv("KOVA_CFG_LONG"), std::string(256, 'v'));
  EXPECT_STREQ(getenv("KOVA_CFG_C"), "");
  unsetenv("KOVA_CFG_A");
  unsetenv("KOVA_CFG_B");
  unsetenv("KOVA_CFG_C");
  unsetenv("KOVA_CFG_LONG");
}

TEST_F(ConfigFileTest, TriggerLinesArmPoints)
{
  TriggerPoint point("cfgTestPoint", "a point for the reader's test");
  // The reader's lines and the debug output of arming (standard output for
  // now).
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(read("trigger cfgTestPoint 3 nosuchpoint 1 dangling", 2), "");
  fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "trigger 'cfgTestPoint' count '3'\n"
            "Enabling trigger point cfgTestPoint to go off in 3 passes\n"
            "trigger 'nosuchpoint' count '1'\n"
            "No trigger point named 'nosuchpoint' was found\n");
  EXPECT_FALSE(point.goesOff());
  EXPECT_FALSE(point.goesOff());
  EXPECT_TRUE(point.goesOff());

  // A name too long for a trigger point is a bad entry.
  EXPECT_EQ(read("trigger " + std::string(256, 't') + " 1", 2), message(bad(1)));
}

TEST_F(ConfigFileTest, TraceLineSetsTraceLevels)
{
  EXPECT_EQ(read("trace fs 3 disk 2", 2), "");
  EXPECT_EQ(TraceFlagsP[TRACE_fs], 0);
  EXPECT_EQ(read("trace fs 3 disk 2"), "");
  EXPECT_EQ(TraceFlagsP[TRACE_fs], 3);
  EXPECT_EQ(TraceFlagsP[TRACE_disk], 2);
  TraceFlagsP[TRACE_fs] = 0;
  TraceFlagsP[TRACE_disk] = 0;
}

TEST_F(ConfigFileTest, DmapiOffAtTheEndOfPass2)
{
  shSeg()->dmapiEnable = 0;
  EXPECT_EQ(read("dmapieventtimeout 500\ndmapiworkerthreads 20", 3), "");
  EXPECT_EQ(MaxDmEventBoxThreads, 1);
  EXPECT_EQ(MaxDmEventBoxes, 1);
  EXPECT_EQ(MaxDmEventTimeout, -1);
  EXPECT_EQ(MaxDmSessionFailureTimeout, -1);
  EXPECT_EQ(MaxDmMountTimeout, -1);
  EXPECT_EQ(MaxDmOrphanTimeout, -1);
  EXPECT_EQ(MaxDmSessionCleanupTimeout, -1);

  // "dmapienable" turns it on whatever its value.
  resetConfigSettings();
  shSeg()->dmapiEnable = 0;
  EXPECT_EQ(read("dmapieventtimeout 500\ndmapienable no", 3), "");
  EXPECT_EQ(shSeg()->dmapiEnable, 1);
  EXPECT_EQ(MaxDmEventTimeout, 500);
  EXPECT_EQ(MaxDmOrphanTimeout, 10);
}

TEST_F(ConfigFileTest, UnreadableFileFailsAndThePathIsBuiltAgain)
{
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(parse_cfg(CFG_FILE_NAME, 1), -1);
  EXPECT_EQ(untimed(::testing::internal::GetCapturedStderr()),
            message("Cannot open configuration file {file}.\n"));
  EXPECT_EQ(configFileNameP, nullptr);

  // A directory opens but does not read.
  ASSERT_EQ(mkdir(path().c_str(), 0755), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(parse_cfg(CFG_FILE_NAME, 1), -1);
  EXPECT_EQ(untimed(::testing::internal::GetCapturedStderr()),
            message("Cannot open configuration file {file}.\n"));
  EXPECT_EQ(configFileNameP, nullptr);

  // Only a regular file is read: a FIFO (which nobody writes) is refused
  // at once, as missing, instead of holding the reader in open.
  ASSERT_EQ(rmdir(path().c_str()), 0);
  ASSERT_EQ(mkfifo(path().c_str(), 0644), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(parse_cfg(CFG_FILE_NAME, 1), -1);
  EXPECT_EQ(untimed(::testing::internal::GetCapturedStderr()),
            message("Cannot open configuration file {file}.\n"));

  // The next call builds the path from the directory as it is then.
  std::string other = dir + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  ConfigDirP = other.data();
  int fd = open((other + "/brix.cfg").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(::write(fd, "maxmbps 500\n", 12), 12);
  close(fd);
  EXPECT_EQ(parse_cfg(CFG_FILE_NAME, 1), 0);
  EXPECT_STREQ(configFileNameP, (other + "/brix.cfg").c_str());
  EXPECT_EQ(maxMBpS, 500);
}

TEST_F(ConfigFileTest, ThePathIsKeptAfterASuccessfulRead)
{
  write("maxmbps 500\n", "site.cfg");
  EXPECT_EQ(parse_cfg("site.cfg", 1), 0);
  EXPECT_EQ(maxMBpS, 500);
  write("maxmbps 600\n");
  // Pass 2 and later messages use the path of pass 1.
  EXPECT_EQ(parse_cfg(CFG_FILE_NAME, 1), 0);
  EXPECT_EQ(maxMBpS, 500);
  EXPECT_EQ(configFileNameP, path("site.cfg"));

  // No name reads nothing.
  EXPECT_EQ(parse_cfg(nullptr, 1), 0);
  EXPECT_EQ(parse_cfg(nullptr, 2), 0);
}

TEST_F(ConfigFileTest, EmptyFileAndLastLineWithoutNewline)
{
  EXPECT_EQ(read(""), "");
  EXPECT_EQ(read("maxmbps 700"), "");
  EXPECT_EQ(maxMBpS, 700);
}

TEST_F(ConfigFileTest, NodeListsUseTheHostsInterfacesWhenNoneAreKnown)
{
  llc_my_interfaces.clear();
  EXPECT_EQ(read("[127.0.0.1]\nmaxmbps 500"), "");
  EXPECT_EQ(maxMBpS, 500);
  EXPECT_GE(llc_my_interfaces.find(ip("127.0.0.1")), 0);
}

TEST_F(ConfigFileTest, DependentSettings)
{
  struct CheckCase
  {
    const char *text;
    std::function<long long()> get;
    long long expected;
    const char *messages;
  } cases[] = {
    {"", [] { return wait4RWexd; }, 0, ""},
    {"clustertype zyq", [] { return wait4RWexd; }, 1, ""},
    {"wait4rwexd yes", [] { return wait4RWexd; }, 1, ""},
    {"fluxarlease 600\nfluxarleaselong 30", [] { return FluxarLeaseLong; }, 600, ""},
    {"fluxarlease 60\nfluxarleaselong 30", [] { return FluxarLeaseLong; }, 60, ""},
    {"cipherlist AES", [] { return allowRemoteConnections; }, 1, ""},
    {"cipherlist empty", [] { return allowRemoteConnections; }, 0, ""},
    {"cipherlist AES\nallowremoteconnections no", [] { return allowRemoteConnections; }, 0, ""},
    {"qxctcpport 1200", [] { return eventsExporterTcpPort; }, 1200, ""},
    {"qxctcpport 1200\neventsexportertcpport 1300", [] { return eventsExporterTcpPort; }, 1300,
     ""},
  };
  for (const CheckCase &c : cases)
  {
    SCOPED_TRACE(c.text);
    resetConfigSettings();
    std::string messages = read(c.text, 3);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(check_cfg(), 0);
    messages += untimed(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(c.get(), c.expected);
  }

  resetConfigSettings();
  PagePoolSize = 1048576;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(check_cfg(), 0);
  EXPECT_EQ(untimed(::testing::internal::GetCapturedStderr()),
            "Attention: pagepool size of 1048576 is too small.  New value is 4194304.\n");
  EXPECT_EQ(PagePoolSize, 4194304);
}

TEST_F(ConfigFileTest, ErrorsFoundLater)
{
  read("");
  ::testing::internal::CaptureStderr();
  cfg_error("qxctcpport", 70000);
  cfg_error(nullptr, 0);
  EXPECT_EQ(untimed(::testing::internal::GetCapturedStderr()),
            message("Value '70000' for configuration parameter 'qxctcpport' is not valid.\n"
                    "Check {file}.\n"
                    "Configuration error: check {file}.\n"));
}

}  // namespace
