// The client's choice of server, with the servers played by the network
// double: nsd1 has node A as primary and node B as backup.  A down primary
// sends the client to the backup, where it stays; a failed server (233)
// moves it to the next one; a server that returned the request (311) is
// asked which node is active now and the client goes there; a server that
// keeps naming itself ends the request with 19 after its rounds; a disk
// information reply that is too short gives 705; a read reply of another
// length is no read.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "qx/cfgmgr/tests/cfgTestSupport.h"
#include "qx/classes/qxcomm/tests/qxcTestSupport.h"
#include "qx/disk/NsdClientDisk.h"
#include "qx/nsd/NsdDiskConfig.h"
#include "qx/nsd/NsdMsg.h"
#include "qx/nsd/tests/nsdRecordBytes.h"
#include "qx/nsd/nsd.h"
#include "qx/classes/qxcomm/qxcSend.h"

namespace {

int pauses = 0;

std::string errorReply(Errno code, int *type)
{
  *type = MSGT_HANDLER_ERROR;
  return std::string(reinterpret_cast<const char *>(&code), sizeof code);
}

class NsdFailoverTest : public QxcTest
{
 protected:
  void SetUp() override
  {
    InstallDir::interfaces({"127.0.0.1", "10.0.0.1"});
    QxcTest::SetUp();
    inst.script("bxcommon", "#!/bin/sh\n[ \"$1\" = getNsdData ] && "
                            "echo nsd1:0A0B0C0D11223344:generic::10.0.0.2:10.0.0.3\nexit 0\n");
    NsdDiskConfig::classInit();
    int serves = 0;
    ASSERT_EQ(NsdDiskConfig::readConfig(&serves), E_OK);
    client.configP = NsdDiskConfig::lookupAndHold(cc, "nsd1");
    ASSERT_NE(client.configP, nullptr);
    pauses = 0;
    savedPause = nsdTakeoverPauseP;
    nsdTakeoverPauseP = [] { pauses++; };
    // Both servers answer as an active server does.
    for (NodeAddr a : {A, B})
      link.peer(a).answer = serving();
  }
  void TearDown() override
  {
    client.configP->clientRelease();
    nsdTakeoverPauseP = savedPause;
    NsdDiskConfig::classTerm();
    QxcTest::TearDown();
  }
  // Disk information of 1000 sectors of 512 bytes; reads get `fill`.
  static std::function<void(const SentMsg &, int *, std::string *)> serving(char fill = 'r')
  {
    return [fill](const SentMsg &m, int *type, std::string *data) {
      if (m.hdr.msg_type == nsdMsgGetInfo)
      {
        rpc_nsdReplyGetInfo rec;
        rec.info.totalSectors = 1000;
        rec.info.sectorSize = 512;
        *data = nsdRecordBytes(rec);
      }
      else if (m.hdr.msg_type == nsdMsgRead)
      {
        rpc_nsdMsgRdwr r;
        ASSERT_EQ(rpc_nsdMsgRdwr::cnvmsg(m.data.data(), static_cast<int>(m.data.size()), nullptr, &r), E_OK);
        data->assign(r.nBytes, fill);
      }
      else if (m.hdr.msg_type == nsdMsgWrite)
        data->clear();
      else
        *data = errorReply(E_INVAL, type);
    };
  }
  // Returns every read, write and information request with 311; a query
  // of the active server names `active`.
  static std::function<void(const SentMsg &, int *, std::string *)> returning(NodeAddr active)
  {
    return [active](const SentMsg &m, int *type, std::string *data) {
      if (m.hdr.msg_type == nsdMsgQueryServer)
      {
        *data = nsdRecordBytes(rpc_nsdReplyQueryServer{active});
      }
      else
        *data = errorReply(E_NSD_NOT_ACTIVE, type);
    };
  }
  Errno info()
  {
    int64_t total = 0, start = 0;
    int ss = 0;
    Errno err = getNsdInfo(&client, &total, &start, &ss, 0, nullptr);
    if (err == E_OK)
    {
      EXPECT_EQ(total, 1000);
    }
    return err;
  }
  // A read of one sector without a buffer: its result, the server used in
  // *serverP, the first byte in *firstP.
  Errno read(uint32_t *serverP, char *firstP = nullptr)
  {
    char data[512] = {};
    Errno err = nsdDoIO(&client, 0, 1, 8, 512, nullptr, data, 0, 0, -1, 0, serverP);
    if (firstP != nullptr)
      *firstP = data[0];
    return err;
  }
  // The service-16 messages of `type` sent to `node`.
  int sentOf(NodeAddr node, int type)
  {
    int n = 0;
    for (const SentMsg &m : link.sentTo(node))
      n += m.hdr.msg_type == type ? 1 : 0;
    return n;
  }
  void setStatus(NodeAddr a, NodeInfo::NodeStatus s) { cc->addr2NodeInfo(a)->status = s; }

  InstallDir inst;
  NsdClientDisk client;
  void (*savedPause)() = nullptr;
};

// The primary down: the backup serves, and the client stays with it after
// the primary is up again, until the backup fails.
TEST_F(NsdFailoverTest, ADownPrimarySendsTheClientToTheBackupWhereItStays)
{
  setStatus(A, NodeInfo::nodeDown);
  uint32_t used = 0;
  EXPECT_EQ(read(&used), E_OK);
  EXPECT_EQ(used, B.value());
  EXPECT_EQ(client.lastUsedServer, static_cast<int32_t>(B.value()));
  setStatus(A, NodeInfo::nodeUp);
  EXPECT_EQ(read(&used), E_OK);
  EXPECT_EQ(info(), E_OK);
  EXPECT_EQ(used, B.value());
  EXPECT_EQ(sentOf(A, nsdMsgRead) + sentOf(A, nsdMsgGetInfo), 0);
  // The backup goes down: back to the primary.
  setStatus(B, NodeInfo::nodeDown);
  EXPECT_EQ(read(&used), E_OK);
  EXPECT_EQ(used, A.value());
  EXPECT_EQ(pauses, 0);
  // Both down: 19 at once.
  setStatus(A, NodeInfo::nodeDown);
  EXPECT_EQ(read(&used), 19);
  EXPECT_EQ(info(), 19);
}

// The primary's node fails while it holds the request: messaging ends
// the request with 233 and membership has marked the node failed, so the
// request moves to the backup, for transfers and disk information alike.
TEST_F(NsdFailoverTest, AFailedServerMovesTheRequestToTheNext)
{
  link.peer(B).answer = serving('b');
  for (int type : {nsdMsgRead, nsdMsgGetInfo})
  {
    SCOPED_TRACE(type);
    setStatus(A, NodeInfo::nodeUp);
    client.lastUsedServer = -1;
    link.peer(A).mode = FakeLink::SILENT;
    Errno err = -1;
    uint32_t used = 0;
    char first = 0;
    Job j([&] { err = type == nsdMsgRead ? read(&used, &first) : info(); });
    ASSERT_NE(j.start(), nullptr);
    ASSERT_TRUE(eventually([&] { return sentOf(A, type) == 1; }));
    setStatus(A, NodeInfo::nodeFailed);
    qxcNodeFailed(cc, A);
    j.done.wait();
    EXPECT_EQ(err, E_OK);
    EXPECT_EQ(client.lastUsedServer, static_cast<int32_t>(B.value()));
    if (type == nsdMsgRead)
    {
      EXPECT_EQ(used, B.value());
      EXPECT_EQ(first, 'b');
    }
    qxcNodeRecovered(cc, A);
    link.peer(A).mode = FakeLink::ANSWER;
  }
}

// 311 from the primary: the client asks it for the active server and
// goes there; an answer naming no node (-1) ends the request with 19.
TEST_F(NsdFailoverTest, AReturnedRequestGoesToTheActiveServerTheQueryNames)
{
  link.peer(A).answer = returning(B);
  uint32_t used = 0;
  EXPECT_EQ(read(&used), E_OK);
  EXPECT_EQ(used, B.value());
  EXPECT_EQ(sentOf(A, nsdMsgQueryServer), 1);
  EXPECT_EQ(sentOf(B, nsdMsgRead), 1);
  client.lastUsedServer = -1;
  EXPECT_EQ(info(), E_OK);
  EXPECT_EQ(client.lastUsedServer, static_cast<int32_t>(B.value()));

  client.lastUsedServer = -1;
  link.peer(A).answer = returning(NodeAddr());
  EXPECT_EQ(read(&used), 19);
  EXPECT_EQ(info(), 19);
}

// A server that keeps returning the request and names itself: the request
// goes back to it with a pause before each repeat and ends with 19 after
// 1000 rounds.
TEST_F(NsdFailoverTest, AServerThatKeepsNamingItselfEndsTheRequestAfterItsRounds)
{
  link.peer(A).answer = returning(A);
  uint32_t used = 0;
  EXPECT_EQ(read(&used), 19);
  EXPECT_EQ(sentOf(A, nsdMsgRead), 1000);
  EXPECT_EQ(pauses, 999);
  EXPECT_EQ(sentOf(B, nsdMsgRead), 0);
}

// The server's node goes during the pause before a repeat (this node lost
// quorum, and the server would drop the request unanswered): nothing more
// is sent to it, and with no other server up the request ends with 19,
// for transfers and disk information alike.
TEST_F(NsdFailoverTest, AServerThatGoesDuringThePauseIsNotSentTheRepeat)
{
  static NodeInfo *serverP = nullptr;
  serverP = cc->addr2NodeInfo(A);
  link.peer(A).answer = returning(A);
  setStatus(B, NodeInfo::nodeDown);
  nsdTakeoverPauseP = [] {
    pauses++;
    serverP->status = NodeInfo::nodeUnknown;
  };
  uint32_t used = 0;
  EXPECT_EQ(read(&used), 19);
  EXPECT_EQ(sentOf(A, nsdMsgRead), 1);
  EXPECT_EQ(pauses, 1);
  setStatus(A, NodeInfo::nodeUp);
  client.lastUsedServer = -1;
  EXPECT_EQ(info(), 19);
  EXPECT_EQ(sentOf(A, nsdMsgGetInfo), 1);
  EXPECT_EQ(pauses, 2);
}

// Replies of the wrong size: disk information under 24 bytes is 705 and
// sets no server; a read reply of another length than asked is EIO.
TEST_F(NsdFailoverTest, RepliesOfTheWrongSizeAreRefused)
{
  link.peer(A).answer = [](const SentMsg &m, int *, std::string *data) {
    if (m.hdr.msg_type == nsdMsgGetInfo)
      data->assign(rpc_nsdReplyGetInfo::MinLen - 1, '\0');
    else
      data->assign(100, 'x');
  };
  EXPECT_EQ(info(), 705);
  EXPECT_EQ(client.lastUsedServer, -1);
  uint32_t used = 0;
  EXPECT_EQ(read(&used), E_IO);
  EXPECT_EQ(client.lastUsedServer, -1);
}

}  // namespace

// The client's lines of its disk's display: the table line alone before
// any request, then the server the last request used; the subnet word is
// refreshed from messaging with each success (no connection here: 0).
TEST_F(NsdFailoverTest, TheClientDumpNamesTheServerLastUsed)
{
  std::string table = capturedOutput([&] { client.configP->cfgDump(); });
  ASSERT_NE(table.find("  NsdId 0A0B0C0D:11223344"), std::string::npos) << table;
  EXPECT_EQ(capturedOutput([&] { ncDump(&client); }), table);
  client.sameSubnet = 1;
  uint32_t used = 0;
  ASSERT_EQ(read(&used), E_OK);
  char node[64];
  EXPECT_EQ(capturedOutput([&] { ncDump(&client); }),
            table + "  Active NSD server: " + A.tostring(node) + " sameSubnet 0\n");
  EXPECT_EQ(client.sameSubnet, 0);
}
