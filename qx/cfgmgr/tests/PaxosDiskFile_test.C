// The ballot file through service 18 types 3 and 4, as the real handlers
// serve it, on the tests' cluster (this node, number 1, and A to D,
// numbers 2 to 5, through the network double).  This node, A and B are
// the quorum nodes; this node owns the file, in a directory of the
// test's own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "qx/cfgmgr/PaxosDiskFile.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/groupsvc.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/qxcomm/tests/qxcTestSupport.h"

namespace {

std::string asText(const void *p, size_t n) { return std::string(static_cast<const char *>(p), n); }

class PaxosFileTest : public QxcTest
{
 protected:
  void SetUp() override
  {
    QxcTest::SetUp();
    // Other tests of this program may have registered the service.
    if (services->slots[GL_SERVICE] == nullptr)
    {
      ASSERT_EQ(cc->groupLeader.init(), E_OK);
    }
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(PaxosDiskFile::pxFileInit(dir), E_OK);
    path = std::string(dir) + "/BallotFile";
    savedNumber = MyNodeNumber;
    MyNodeNumber = 1;
    for (NodeAddr a : {self, A, B})
      cc->addr2NodeInfo(a)->quorumNode = 1;
  }
  void TearDown() override
  {
    MyNodeNumber = savedNumber;
    unlink(path.c_str());
    rmdir(dir);
    QxcTest::TearDown();
  }
  std::string file()
  {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // The last message sent to `node`: its type and, for an error reply,
  // its code.
  int lastType(NodeAddr node, Errno *codeP)
  {
    SentMsg m = link.sentTo(node).back();
    *codeP = E_OK;
    if (m.hdr.msg_type == MSGT_HANDLER_ERROR && m.data.size() >= 4)
      memcpy(codeP, m.data.data(), 4);
    return m.hdr.msg_type;
  }
  // A type-4 message: `writer`, then a sector of voter `nn`.
  std::string writeMsg(int32_t writer, int32_t nn, int32_t response)
  {
    PaxosSector s = PaxosSector::fresh(nn);
    s.hb.response = response;
    uint8_t sector[PAXOS_SECTOR_SIZE];
    encodePaxosSector(s, sector);
    std::string msg = asText(&writer, 4);
    msg.append(reinterpret_cast<const char *>(sector), sizeof sector);
    return msg;
  }

  char dir[32] = "paxosnodeXXXXXX";
  std::string path;
  int savedNumber = -1;
};

TEST_F(PaxosFileTest, QuorumNodesReadTheFileAndWriteTheirOwnSector)
{
  link.request(A, GL_SERVICE, 1, GL_PAXOS_READ, "");
  SentMsg reply = link.sentTo(A).back();
  ASSERT_EQ(reply.hdr.msg_type, MSGT_REPLY);
  ASSERT_EQ(reply.data.size(), static_cast<size_t>(PAXOS_DATA_SIZE));
  EXPECT_EQ(reply.data, file());
  int32_t slots[PAXOS_VOTERS];
  for (int i = 0; i < PAXOS_VOTERS; i++)
  {
    PaxosSector s;
    ASSERT_EQ(decodePaxosSector(reply.data.data() + i * PAXOS_SECTOR_SIZE, &s), E_OK);
    slots[i] = s.nn;
  }
  // The quorum nodes in node list order, then free slots.
  int32_t want[PAXOS_VOTERS] = {-1, -1, -1, -1, -1, -1, -1, -1};
  ASSERT_EQ(cc->getDiskQuorumNodes(want), 3);
  EXPECT_EQ(memcmp(slots, want, sizeof want), 0);
  int mySlot = 0;
  while (mySlot < 3 && want[mySlot] != 1)
    mySlot++;
  int slotA = 0;
  while (slotA < 3 && want[slotA] != 2)
    slotA++;
  ASSERT_LT(slotA, 3);

  link.request(A, GL_SERVICE, 1, GL_PAXOS_WRITE, writeMsg(2, 2, 77));
  Errno code;
  ASSERT_EQ(lastType(A, &code), MSGT_REPLY);
  PaxosSector s;
  ASSERT_EQ(decodePaxosSector(file().data() + slotA * PAXOS_SECTOR_SIZE, &s), E_OK);
  EXPECT_EQ(s.hb.response, 77);

  // This node's own disk object reads the same file, with its slot.
  PaxosDiskFile own(cc, 1, 1);
  uint8_t buf[PAXOS_DATA_SIZE];
  Errno keep = E_OK;
  ASSERT_EQ(own.pxReadAllSectors(buf, &keep), E_OK);
  EXPECT_EQ(own.slot, mySlot);
  EXPECT_EQ(asText(buf, sizeof buf), file());
}

// Each gets an error reply and the file stays as it was.
TEST_F(PaxosFileTest, BadRequestsAreRefusedAndChangeNothing)
{
  link.request(A, GL_SERVICE, 1, GL_PAXOS_READ, "");
  const std::string before = file();
  ASSERT_EQ(before.size(), static_cast<size_t>(PAXOS_DATA_SIZE));
  std::string good = writeMsg(2, 2, 5);
  struct Case
  {
    const char *what;
    NodeAddr from;
    int type;
    std::string data;
    Errno code;
  } cases[] = {
    {"a read with data", A, GL_PAXOS_READ, "x", E_BADMSG},
    {"a short write", A, GL_PAXOS_WRITE, good.substr(0, good.size() - 1), E_BADMSG},
    {"a long write", A, GL_PAXOS_WRITE, good + "x", E_BADMSG},
    {"a write naming another node", A, GL_PAXOS_WRITE, writeMsg(3, 3, 5), E_INVAL},
    {"a write of another node's sector", A, GL_PAXOS_WRITE, writeMsg(2, 3, 5), E_INVAL},
    {"a read from a node that is no quorum node", C, GL_PAXOS_READ, "", E_CONFIG_INVALID},
    {"a write from a node that is no quorum node", C, GL_PAXOS_WRITE, writeMsg(4, 4, 5), E_CONFIG_INVALID},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    link.request(c.from, GL_SERVICE, 1, c.type, c.data);
    Errno code;
    EXPECT_EQ(lastType(c.from, &code), MSGT_HANDLER_ERROR);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(file(), before);
  }
}

// Another node's file: read with type 3, written with type 4 naming this
// node; a reply of another size fails the disk for the pass.
TEST_F(PaxosFileTest, AnotherOwnersFileIsReadAndWrittenThroughItsOwner)
{
  std::string area;
  for (int i = 0; i < PAXOS_VOTERS; i++)
  {
    uint8_t sector[PAXOS_SECTOR_SIZE];
    encodePaxosSector(PaxosSector::fresh(i < 3 ? i + 1 : -1), sector);
    area += asText(sector, sizeof sector);
  }
  std::string served = area;
  link.peer(A).answer = [&](const SentMsg &m, int *type, std::string *data) {
    *type = MSGT_REPLY;
    *data = m.hdr.msg_type == GL_PAXOS_READ ? served : "";
  };
  PaxosDiskFile theirs(cc, 2, 1);
  uint8_t buf[PAXOS_DATA_SIZE];
  Errno keep = E_OK;
  ASSERT_EQ(theirs.pxReadAllSectors(buf, &keep), E_OK);
  EXPECT_EQ(theirs.slot, 0);
  theirs.mySector.hb.response = 4;
  ASSERT_EQ(theirs.pxWriteMySector(buf, &keep), E_OK);
  SentMsg w = link.sentTo(A).back();
  ASSERT_EQ(w.hdr.msg_type, GL_PAXOS_WRITE);
  ASSERT_EQ(w.data.size(), static_cast<size_t>(GL_PAXOS_WRITE_LEN));
  int32_t writer;
  memcpy(&writer, w.data.data(), 4);
  EXPECT_EQ(writer, 1);
  PaxosSector s;
  ASSERT_EQ(decodePaxosSector(w.data.data() + 4, &s), E_OK);
  EXPECT_EQ(s.nn, 1);
  EXPECT_EQ(s.hb.response, 4);

  served = area.substr(0, PAXOS_DATA_SIZE - 1);
  EXPECT_EQ(theirs.pxReadAllSectors(buf, &keep), E_INVAL);
  // An owner that did not answer the probe is not asked.
  const int32_t responders[] = {1, 3};
  theirs.setActive(responders, 2);
  size_t sent = link.sentTo(A).size();
  EXPECT_EQ(theirs.pxReadAllSectors(buf, &keep), E_POLL_ERROR);
  EXPECT_EQ(link.sentTo(A).size(), sent);
}

}  // namespace
