// The data-shipping state records: their reset values, the names of their
// values, the mapping of file offsets onto agent slots and the dump
// command's lines.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>

#include "qx/fs/DataShipState.h"
#include "qx/tasking/DebugOutput.h"

namespace {

TEST(DataShipStateTest, InitResetsEveryField)
{
  DataShipOpenFileState f;
  memset(static_cast<void *>(&f), 0x5A, sizeof f);
  f.init();
  EXPECT_EQ(f.dsMode, notDataShipping);
  EXPECT_EQ(f.dataShipID.word[0] | f.dataShipID.word[1], 0u);
  EXPECT_EQ(f.dsInterrupted, 0);
  EXPECT_EQ(f.openFlags, 1);
  EXPECT_TRUE(f.dsAgentMapP.isNull());
  EXPECT_EQ(f.dsMNodeAddr.value(), 0xFFFFFFFFu);
  EXPECT_EQ(f.dsMNodeFailCount, 0);
  EXPECT_TRUE(f.dsAgentOiP.isNull());

  DataShipOpenInstState i;
  memset(&i, 0x5A, sizeof i);
  i.init();
  EXPECT_EQ(i.dsInstanceType, nonDS);
  EXPECT_EQ(i.localDataShipID.word[0] | i.localDataShipID.word[1], 0u);
  EXPECT_EQ(i.dsStale, 0);
  EXPECT_EQ(i.refnum, 0);
  EXPECT_EQ(i.openFlags, 1);
  EXPECT_EQ(i.dsResultRC, -1);

  static DataShipMetaNodeState m;
  memset(static_cast<void *>(&m), 0x5A, sizeof m);
  m.init();
  EXPECT_EQ(m.nParticipants, 0);
  EXPECT_EQ(m.participants[0].nodeAddr.value(), 0xFFFFFFFFu);
  EXPECT_EQ(m.participants[DS_MAX_PARTICIPANTS - 1].nodeAddr.value(), 0xFFFFFFFFu);
  EXPECT_EQ(m.mnDSMode, notDataShipping);
  EXPECT_EQ(m.mnDSAgentMappingP, nullptr);
}

TEST(DataShipStateTest, ValueNames)
{
  const char *modes[] = {"notDS", "enteringP1", "enteringP2", "inDS", "exiting", "unknown"};
  for (int v = 0; v <= 5; v++)
    EXPECT_STREQ(DataShippingModeName(v), modes[v]);
  EXPECT_STREQ(DataShippingModeName(-1), "unknown");
  const char *types[] = {"nonDS", "dsClient", "dsAgent", "unknown"};
  for (int v = 0; v <= 3; v++)
    EXPECT_STREQ(dsInstanceTypeName(v), types[v]);
}

TEST(DataShipStateTest, PartitionsAreDealtRoundRobinOverTheSlots)
{
  DataShipMapping m{};
  m.dsPartitionSize = 65536;
  m.nDSMapSlots = 3;
  struct Case
  {
    int64_t offset;
    int64_t slot;
  } cases[] = {{0, 0},          {65535, 0},      {65536, 1},   {2 * 65536, 2},
               {3 * 65536, 0},  {-1, -1},        {(1LL << 40) + 5, ((1LL << 40) / 65536) % 3}};
  for (const Case &c : cases)
    EXPECT_EQ(m.slotOf(c.offset), c.slot) << c.offset;
  m.nDSMapSlots = 0;
  EXPECT_EQ(m.slotOf(0), -1);
}

// What a dump printed.
std::string dumped(const std::function<void()> &dump)
{
  FILE *f = tmpfile();
  FILE *prev = dprintfSetDumpFile(f);
  dump();
  (void)dprintfFlush();
  (void)dprintfSetDumpFile(prev);
  std::string out;
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    out.append(buf, n);
  fclose(f);
  return out;
}

std::string idText(const DiskUID &id)
{
  char t[32];
  EXPECT_EQ(id.asString(t, sizeof t), 0);
  return t;
}

std::string nodeText(NodeAddr a)
{
  char t[IPADDR_STRLEN + 16];
  return a.tostring(t);
}

// The lines of each record; a run state without a mapping ends at its
// mapping's title, and its participants go four to a line.
TEST(DataShipStateTest, TheDumpsPrintEveryField)
{
  DataShipOpenFileState f;
  f.init();
  f.dsMode = inDataShipping;
  f.dataShipID = DiskUID{{0x01020304, 0x05060708}};
  f.dsInterrupted = 1;
  f.openFlags = 0x402;
  EXPECT_EQ(dumped([&] { f.dump(); }), "  OpenFile data shipping state:\n    dsMode 'inDS',     dataShipID " +
                                           idText(f.dataShipID) + "\n    dsInterrupted 1 open flags 0x402\n");

  DataShipOpenInstState i;
  i.init();
  i.dsInstanceType = dsClient;
  i.localDataShipID = f.dataShipID;
  i.dsStale = 1;
  i.refnum = 9;
  i.dsResultRC = 52;
  EXPECT_EQ(dumped([&] { i.dump(); }), "      dsInstanceType dsClient\n      localDataShipID " + idText(f.dataShipID) +
                                           ", openFlags 0x1\n      dsStale 1 refnum 9, dsResultRC 52\n");

  static DataShipMetaNodeState m;
  m.init();
  m.mnDataShipID = f.dataShipID;
  m.dsNumInstances = 3;
  m.nHintsRemaining = 1;
  m.totalHints = 2;
  m.nParticipants = 5;
  for (int k = 0; k < 5; k++)
    m.participants[k] = DataShipParticipant{NodeAddr(k + 1), 10 + k, k, k == 2 ? 1 : 0};
  std::string want = "  Data shipping metanode state:\n    mnDataShipID " + idText(m.mnDataShipID) +
                     "\n    dsNumInstances 3 nHintsRemaining 1 totalHints 2\n    participating nodes (5 nodes):";
  for (int k = 0; k < 5; k++)
  {
    if (k % 4 == 0)
      want += "\n    ";
    want += "  " + nodeText(NodeAddr(k + 1)) + ":" + std::to_string(10 + k) + " " + std::to_string(k) + " " +
            (k == 2 ? "a" : "c");
  }
  want += "\n    mnDSAgentMappingP:\n";
  EXPECT_EQ(dumped([&] { m.dump(); }), want);
  // A damaged count prints no more than the table holds.
  m.nParticipants = -3;
  EXPECT_NE(dumped([&] { m.dump(); }).find("(-3 nodes):\n    mnDSAgentMappingP:\n"), std::string::npos);
}

}  // namespace
