// The NSD server in process, the other nodes played by the network double:
// nsd1 on a disk file, this node its primary server and node A its backup.
// Requests that arrive before this node has joined stay queued; a node's
// failure drops its queued requests without a reply and the backup's join
// returns the queued requests of their shared disk with 311; after the
// join, reads are served from the file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "qx/cfgmgr/tests/cfgTestSupport.h"
#include "qx/classes/qxcomm/tests/qxcTestSupport.h"
#include "qx/disk/diskdescr.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/nsd/LocalDisk.h"
#include "qx/nsd/NsdDiskConfig.h"
#include "qx/nsd/NsdMsg.h"
#include "qx/nsd/NsdServer.h"
#include "qx/nsd/NsdServerMonitor.h"
#include "qx/nsd/tests/nsdRecordBytes.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

const char kId[] = "0A0B0C0D11223344";

class NsdServerTest : public QxcTest
{
 protected:
  void SetUp() override
  {
    diskTestEnvironment();
    InstallDir::interfaces({"127.0.0.1", "10.0.0.1"});
    QxcTest::SetUp();
    mkdir((inst.dir + "/gen").c_str(), 0755);
    hintsDir = inst.dir + "/gen";
    savedHints = nsdHintsDir;
    nsdHintsDir = hintsDir.c_str();
    path = inst.dir + "/nsd1disk";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    nsd_disk_desc_t d = {};
    d.magic.set(NsdDescMagic);
    d.version.set(1);
    d.descLength.set(512);
    ASSERT_TRUE(id.parse(kId));
    memcpy(d.nsdId, id.b, 8);
    ASSERT_EQ(pwrite(fd, &d, sizeof d, 1024), 512);
    std::string pattern(512, 'd');
    ASSERT_EQ(pwrite(fd, pattern.data(), 512, 8 * 512), 512);
    close(fd);
    inst.script("bxdevdiscover", "#!/bin/sh\necho " + path + " file\n");
    inst.script("bxcommon", "#!/bin/sh\n[ \"$1\" = getNsdData ] && "
                            "echo nsd1:" + std::string(kId) + ":file::10.0.0.1:10.0.0.2\nexit 0\n");
    NsdDiskConfig::classInit();
    int serves = 0;
    ASSERT_EQ(NsdDiskConfig::readConfig(&serves), E_OK);
    ASSERT_EQ(serves, 1);
    static bool registered = false;
    if (!registered)
    {
      ASSERT_EQ(nsdServerInit(), E_OK);
      registered = true;
    }
    s = theNsdServer;
    // Permanent buffers that the test's small page pool holds.
    ASSERT_NE(shSeg(), nullptr);
    savedBlockSize = shSeg()->maxblocksize;
    shSeg()->maxblocksize = 65536;
  }
  void TearDown() override
  {
    // The daemon's one server outlives the test: it serves nothing after.
    for (const char *name : {"nsd1", "nsd2"})
      if (NsdDiskConfig *cfg = NsdDiskConfig::lookupAndHold(cc, name))
      {
        s->removeServerDisk(cfg);
        cfg->clientRelease();
      }
    if (s->isStarted())
      s->stop();
    shSeg()->maxblocksize = savedBlockSize;
    NsdDiskConfig::classTerm();
    nsdHintsDir = savedHints;
    QxcTest::TearDown();
  }
  std::string rdwr(int64_t sector, int nBytes)
  {
    rpc_nsdMsgRdwr r;
    r.nsdId = id;
    r.sector = static_cast<uint64_t>(sector);
    r.nBytes = static_cast<uint32_t>(nBytes);
    r.diskNum = 1;
    r.bufType = 6;
    r.tag32 = -1;
    r.tag64 = 0;
    return nsdRecordBytes(r);
  }
  // The replies sent to `node`.
  std::vector<SentMsg> replies(NodeAddr node)
  {
    std::vector<SentMsg> out;
    for (const SentMsg &m : link.sentTo(node))
      if (MSGT_IS_REPLY(m.hdr.msg_type))
        out.push_back(m);
    return out;
  }
  // The administration data name `lines` now: the table is reread.
  void table(const std::string &lines)
  {
    inst.script("bxcommon", "#!/bin/sh\n[ \"$1\" = getNsdData ] && { printf '" + lines + "'; exit 0; }\nexit 0\n");
    ASSERT_EQ(NsdDiskConfig::reReadConfig(), E_OK);
  }
  // The fence reply to C's fence of `ids`.
  std::vector<Errno> fence(const std::vector<NsdId> &ids, uint32_t msgId)
  {
    std::vector<char> rec;
    rpc_nsdMsgFence::build(ids, {}, &rec);
    size_t before = replies(C).size();
    link.request(C, NSD_SERVICE, NSD_VERSION, nsdMsgFence, std::string(rec.begin(), rec.end()), msgId);
    std::vector<Errno> errs;
    if (!eventually([&] { return replies(C).size() > before; }))
      return errs;
    SentMsg r = replies(C).back();
    rpc_nsdReplyFence rf(r.data.data(), static_cast<int>(r.data.size()));
    EXPECT_EQ(rf.cnvmsg(nullptr), E_OK);
    for (int i = 0; i < rf.nerrnos(); i++)
      errs.push_back(rf.errnoAt(i));
    return errs;
  }
  int status() { return status(id); }
  int status(const NsdId &nsd)
  {
    NsdServerDisk *sdP = s->findServerDisk(nsd);
    if (sdP == nullptr)
      return -1;
    int st = sdP->status;
    s->releServerDisk(sdP);
    return st;
  }
  // The code of an error reply, 0 for a reply.
  static Errno code(const SentMsg &r)
  {
    if (r.hdr.msg_type == MSGT_REPLY)
      return 0;
    Errno c = -1;
    EXPECT_EQ(r.hdr.msg_type, MSGT_HANDLER_ERROR);
    if (r.data.size() == sizeof c)
      memcpy(&c, r.data.data(), sizeof c);
    return c;
  }
  // The messages of `type` sent to `node`.
  std::vector<SentMsg> sentOf(NodeAddr node, int type)
  {
    std::vector<SentMsg> out;
    for (const SentMsg &m : link.sentTo(node))
      if (!MSGT_IS_REPLY(m.hdr.msg_type) && m.hdr.msg_type == type)
        out.push_back(m);
    return out;
  }
  std::string dump() { return capturedOutput([&] { s->nsdServerDump(); }); }
  // Starts the server joined, with nsd1 open and active here.
  void startActive()
  {
    ASSERT_EQ(s->start(), E_OK);
    s->reOpenServerDisks(OSD_OPEN | OSD_ACTIVATE_PRIMARY);
    ASSERT_TRUE(eventually([&] { return status() == nsdActive; })) << status();
  }
  int pending()
  {
    return capturedOutput([&] { s->nsdServerDump(); }).find("\nPending requests:\n") != std::string::npos;
  }

  InstallDir inst;
  std::string hintsDir, path;
  const char *savedHints = nullptr;
  NsdId id;
  NsdServerState *s = nullptr;
  decltype(SharedSeg::maxblocksize) savedBlockSize = 0;
};

TEST_F(NsdServerTest, QueuedRequestsWaitForTheJoinAndFollowTheMembership)
{
  // Not joined yet: this node is not up in its own cluster.
  cc->addr2NodeInfo(self)->status = NodeInfo::nodeUnknown;
  ASSERT_EQ(s->start(), E_OK);
  EXPECT_FALSE(s->nsdJoinComplete);
  s->reOpenServerDisks(OSD_OPEN | OSD_ACTIVATE_PRIMARY);
  ASSERT_TRUE(eventually([&] { return status() == nsdActive; })) << status();

  // B's request, C's request, then another of C's: all wait.
  (void)link.requestDirectly(B, NSD_SERVICE, NSD_VERSION, nsdMsgRead, rdwr(8, 512), 21);
  (void)link.requestDirectly(C, NSD_SERVICE, NSD_VERSION, nsdMsgRead, rdwr(8, 512), 22);
  EXPECT_EQ(s->curRequests, 2);
  EXPECT_TRUE(pending());
  EXPECT_TRUE(replies(B).empty());
  EXPECT_TRUE(replies(C).empty());
  // The backup joins: the requests queued for the disk it shares go back
  // with 311.  B fails: its request is dropped without a reply.
  s->ReturnServerReq(A);
  s->PurgeServerReq(B);
  cc->addr2NodeInfo(self)->status = NodeInfo::nodeUp;
  s->nsdJoined();
  ASSERT_TRUE(eventually([&] { return replies(C).size() == 1 && s->curRequests == 0 && !pending(); }));
  SentMsg r = replies(C)[0];
  EXPECT_EQ(r.hdr.msg_type, MSGT_HANDLER_ERROR);
  Errno code = 0;
  ASSERT_EQ(r.data.size(), sizeof code);
  memcpy(&code, r.data.data(), sizeof code);
  EXPECT_EQ(code, E_NSD_NOT_ACTIVE);
  EXPECT_TRUE(replies(B).empty());

  // Joined: a read is served from the file.
  (void)link.requestDirectly(C, NSD_SERVICE, NSD_VERSION, nsdMsgRead, rdwr(8, 512), 23);
  ASSERT_TRUE(eventually([&] { return replies(C).size() == 2; }));
  r = replies(C)[1];
  EXPECT_EQ(r.hdr.msg_type, MSGT_REPLY);
  EXPECT_TRUE(r.data == std::string(512, 'd'));
  EXPECT_TRUE(replies(B).empty());
}

// The control messages of a joined server: which node is active, the
// hand-over of the active role, a verification of no bytes, fencing of
// NSDs it does not know.
TEST_F(NsdServerTest, ControlMessagesOfAJoinedServer)
{
  ASSERT_EQ(s->start(), E_OK);
  EXPECT_TRUE(s->nsdJoinComplete);
  s->reOpenServerDisks(OSD_OPEN | OSD_ACTIVATE_PRIMARY);
  ASSERT_TRUE(eventually([&] { return status() == nsdActive; })) << status();
  NsdId unknown;
  ASSERT_TRUE(unknown.parse("FFFFFFFFFFFFFFFF"));
  auto idOnly = [](const NsdId &i) { return std::string(reinterpret_cast<const char *>(i.b), 8); };
  auto idAddr = [](const NsdId &i, NodeAddr a) { return nsdRecordBytes(rpc_nsdMsgStartServer{i, a}); };
  rpc_nsdMsgIOVerify v;
  v.nsdId = id;
  v.sector = 8;
  v.nBytes = 0;
  std::string verify = nsdRecordBytes(v);
  std::vector<char> fence;
  rpc_nsdMsgFence::build({NsdId(), NsdId(), NsdId()}, {}, &fence);
  const struct
  {
    const char *what;
    int type;
    std::string data;
    Errno err;              // of the handler's reply
    std::string replyData;  // checked when err is 0
  } cases[] = {
      {"query an unserved NSD", nsdMsgQueryServer, idOnly(unknown), 0, std::string(4, '\xFF')},
      {"query nsd1", nsdMsgQueryServer, idOnly(id), 0, std::string(4, '\0')},
      {"start naming this node", nsdMsgStartServer, idAddr(id, self), 0, ""},
      {"start naming another node", nsdMsgStartServer, idAddr(id, A), 19, ""},
      {"verify of no bytes", nsdMsgIOVerify, verify, 0, ""},
  };
  uint32_t msgId = 40;
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    size_t before = replies(C).size();
    link.request(C, NSD_SERVICE, NSD_VERSION, c.type, c.data, ++msgId);
    ASSERT_TRUE(eventually([&] { return replies(C).size() > before; }));
    SentMsg r = replies(C).back();
    if (c.err == 0)
    {
      EXPECT_EQ(r.hdr.msg_type, MSGT_REPLY);
      EXPECT_TRUE(r.data == c.replyData) << r.data.size();
    }
    else
    {
      EXPECT_EQ(r.hdr.msg_type, MSGT_HANDLER_ERROR);
      Errno code = 0;
      ASSERT_EQ(r.data.size(), sizeof code);
      memcpy(&code, r.data.data(), sizeof code);
      EXPECT_EQ(code, c.err);
    }
  }
  // Three all-zero ids: three answers of 19.
  size_t before = replies(C).size();
  link.request(C, NSD_SERVICE, NSD_VERSION, nsdMsgFence, std::string(fence.begin(), fence.end()), ++msgId);
  ASSERT_TRUE(eventually([&] { return replies(C).size() > before; }));
  SentMsg r = replies(C).back();
  rpc_nsdReplyFence rf(r.data.data(), static_cast<int>(r.data.size()));
  ASSERT_EQ(rf.cnvmsg(nullptr), E_OK) << r.data.size();
  ASSERT_EQ(rf.nerrnos(), 3);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(rf.errnoAt(i), 19) << i;
  EXPECT_EQ(status(), nsdActive);
}

// A service-16 message that arrives in another cluster's context is refused
// with 315 before anything else is looked at.
// A read or write naming a buffer type the disk scheduler does not count
// is refused before it is queued; the highest type it counts is served.
TEST_F(NsdServerTest, ARequestOfABufferTypeTheSchedulerDoesNotCountIsRefused)
{
  startActive();
  auto typed = [this](int32_t bufType) {
    std::string m = rdwr(8, 512);
    memcpy(m.data() + 24, &bufType, 4);
    return m;
  };
  uint32_t msgId = 60;
  for (int32_t bufType : {21, 31, 32, -1, INT32_MIN})
  {
    SCOPED_TRACE(bufType);
    EXPECT_EQ(link.requestDirectly(C, NSD_SERVICE, NSD_VERSION, nsdMsgRead, typed(bufType), ++msgId), E_INVAL);
    EXPECT_EQ(s->curRequests, 0);
  }
  (void)link.requestDirectly(C, NSD_SERVICE, NSD_VERSION, nsdMsgRead, typed(20), ++msgId);
  ASSERT_TRUE(eventually([&] { return !replies(C).empty(); }));
  EXPECT_EQ(code(replies(C).back()), 0);
  EXPECT_TRUE(replies(C).back().data == std::string(512, 'd'));
  EXPECT_EQ(status(), nsdActive);
}

// Only the NSD's other server moves its active role: a stop from a node
// that is not one of its servers, or a start from one or naming one, is
// refused with 22 and leaves the disk as it was.
TEST_F(NsdServerTest, OnlyTheOtherServerMovesTheActiveRole)
{
  startActive();
  auto idOnly = [this] { return std::string(reinterpret_cast<const char *>(id.b), 8); };
  auto idAddr = [this](NodeAddr a) { return nsdRecordBytes(rpc_nsdMsgStartServer{id, a}); };
  auto answer = [this](NodeAddr from, int type, const std::string &data, uint32_t msgId) {
    size_t before = replies(from).size();
    link.request(from, NSD_SERVICE, NSD_VERSION, type, data, msgId);
    EXPECT_TRUE(eventually([&] { return replies(from).size() > before; }));
    return replies(from).empty() ? Errno(-1) : code(replies(from).back());
  };
  std::string out = capturedOutput([&] { EXPECT_EQ(answer(C, nsdMsgStopServer, idOnly(), 71), E_INVAL); });
  EXPECT_EQ(status(), nsdActive);
  char from[64];
  EXPECT_NE(out.find("NSD nsd1: " + std::string(C.tostring(from)) + " asked to make " + C.tostring(from) +
                     " its active server and was refused: only its other server may\n"),
            std::string::npos)
      << out;
  // A query still names this node; its reads are still served.
  (void)link.requestDirectly(B, NSD_SERVICE, NSD_VERSION, nsdMsgRead, rdwr(8, 512), 72);
  ASSERT_TRUE(eventually([&] { return !replies(B).empty(); }));
  EXPECT_EQ(code(replies(B).back()), 0);

  // The backup takes over; then, with this node ready, neither C nor the
  // backup naming C moves the role, and C cannot make this node active.
  EXPECT_EQ(answer(A, nsdMsgStopServer, idOnly(), 73), 0);
  ASSERT_EQ(status(), nsdReady);
  EXPECT_EQ(answer(C, nsdMsgStartServer, idAddr(self), 74), E_INVAL);
  EXPECT_EQ(answer(A, nsdMsgStartServer, idAddr(C), 75), E_INVAL);
  EXPECT_EQ(status(), nsdReady);
  size_t before = replies(B).size();
  link.request(B, NSD_SERVICE, NSD_VERSION, nsdMsgQueryServer, idOnly(), 76);
  ASSERT_TRUE(eventually([&] { return replies(B).size() > before; }));
  EXPECT_TRUE(replies(B).back().data == nsdRecordBytes(rpc_nsdReplyQueryServer{A}));
  // The backup hands it back.
  EXPECT_EQ(answer(A, nsdMsgStartServer, idAddr(self), 77), 0);
  EXPECT_EQ(status(), nsdActive);
}

TEST_F(NsdServerTest, MessagesOfAnotherClustersContextAreRefused)
{
  startActive();
  ClusterConfiguration remote(1, 77);
  Errno err = E_OK;
  NodeInfo *p = NodeInfo::create(&err);
  ASSERT_NE(p, nullptr);
  NodeAddr peer((1 << 24) | 3);  // a node of cluster 1
  ASSERT_EQ(peer.getClusterIdx(), 1);
  p->naddr = peer;
  p->iaddr = IpAddr(inet_addr("10.1.0.4"));
  p->status = NodeInfo::nodeUp;
  p->hclusterID = remote.clusterId;
  remote.insertNodeInfo(p);
  link.ccP = &remote;
  EXPECT_EQ(link.requestDirectly(peer, NSD_SERVICE, NSD_VERSION, nsdMsgRead, rdwr(8, 512), 91), E_NSD_FOREIGN);
  link.ccP = cc;
  EXPECT_EQ(s->curRequests, 0);
  EXPECT_EQ(s->totRequests, 0u);
}

// Removing a served disk waits for the holds on it, then answers its queued
// requests with 19.
TEST_F(NsdServerTest, RemovingADiskWaitsForItsHoldsAndAnswersItsQueuedRequests)
{
  cc->addr2NodeInfo(self)->status = NodeInfo::nodeUnknown;
  ASSERT_EQ(s->start(), E_OK);
  (void)link.requestDirectly(C, NSD_SERVICE, NSD_VERSION, nsdMsgRead, rdwr(8, 512), 31);
  EXPECT_EQ(s->curRequests, 1);
  NsdServerDisk *sdP = s->findServerDisk(id);
  ASSERT_NE(sdP, nullptr);
  NsdDiskConfig *cfg = NsdDiskConfig::lookupAndHold(cc, "nsd1");
  ASSERT_NE(cfg, nullptr);
  std::atomic<bool> removed{false};
  Job remover([&] {
    s->removeServerDisk(cfg);
    removed = true;
  });
  ASSERT_NE(remover.start(), nullptr);
  ASSERT_TRUE(eventually([&] {
    return dump().find("  nsd1        0A0B0C0D:11223344  deleting  1    0  \n") != std::string::npos;
  })) << dump();
  EXPECT_FALSE(removed);
  EXPECT_TRUE(replies(C).empty());
  EXPECT_EQ(status(), -1);  // no longer found
  s->releServerDisk(sdP);
  remover.done.wait();
  cfg->clientRelease();
  ASSERT_TRUE(eventually([&] { return replies(C).size() == 1; }));
  EXPECT_EQ(code(replies(C)[0]), 19);
  EXPECT_EQ(s->curRequests, 0);
  EXPECT_EQ(dump().find("\nServer disks:"), std::string::npos);
  cc->addr2NodeInfo(self)->status = NodeInfo::nodeUp;
}

// A server that serves no disk still has its four buffers of the largest
// block and its least number of workers.
TEST_F(NsdServerTest, AServerWithoutDisksHasItsBuffersAndWorkers)
{
  table(std::string("nsd1:") + kId + ":file::10.0.0.2\\n");
  EXPECT_FALSE(s->isStarted());
  ASSERT_EQ(s->start(), E_OK);
  const std::string expected = "\nWorker threads: running 8, started 8, desired 8, active 0, highest 0\n"
                               "Requests: pending 0, highest pending 0, total processed 0\n"
                               "Buffer use: current 262144, highest 262144\n"
                               "Server state: suspendCount 0, killRequested 0, activeLocalIO 0\n"
                               "  reOpenRequested 0, reOpenInProgress 0, nsdJoinComplete 1, osdRequests 0x0\n"
                               "\n";
  EXPECT_TRUE(eventually([&] { return dump() == expected; })) << dump();
}

// A node's failure waits for its request whose I/O is under way: a write
// whose data this server is still fetching from the node.
TEST_F(NsdServerTest, PurgingANodeWaitsForItsActiveRequest)
{
  startActive();
  link.peer(C).mode = FakeLink::SILENT;
  (void)link.requestDirectly(C, NSD_SERVICE, NSD_VERSION, nsdMsgWrite, rdwr(24, 512), 71);
  auto fetch = [&] { return sentOf(C, MSGT_GETDATA); };
  ASSERT_TRUE(eventually([&] { return fetch().size() == 1; }));
  EXPECT_NE(dump().find("\nActive requests:\n"), std::string::npos);
  std::atomic<bool> purged{false};
  Job purger([&] {
    s->PurgeServerReq(C);
    purged = true;
  });
  ASSERT_NE(purger.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return s->activeWaiters == 1; }));
  EXPECT_FALSE(purged);
  // The data arrive: the write ends, and so does the purge.
  ASSERT_EQ(link.reply(fetch()[0], MSGT_REPLY, std::string(512, 'w')), E_OK);
  purger.done.wait();
  EXPECT_EQ(dump().find("\nActive requests:\n"), std::string::npos);
  char sector[512] = {};
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pread(fd, sector, 512, 24 * 512), 512);
  close(fd);
  EXPECT_TRUE(std::string(sector, 512) == std::string(512, 'w'));
  link.peer(C).mode = FakeLink::ANSWER;
}

// Fencing asks this node's virtual-shared-disk layer, which this platform
// does not have: as soon as one id of the message is a served NSD on such a
// disk, every result is 109; other NSDs alone are answered 19.
TEST_F(NsdServerTest, FencingAServedVirtualSharedDiskIsNotAvailable)
{
  table(std::string("nsd1:") + kId + ":file::10.0.0.1:10.0.0.2\\n" + "nsd2:0000000100000002:wexd::10.0.0.1\\n");
  ASSERT_TRUE(s->isStarted());
  NsdId id2;
  ASSERT_TRUE(id2.parse("0000000100000002"));
  ASSERT_TRUE(eventually([&] { return status() == nsdActive && status(id2) == nsdBroken; }))
      << status() << " " << status(id2);
  // The device name the virtual-shared-disk layer would give it.
  NsdDiskConfig *w = NsdDiskConfig::lookupAndHold(cc, "nsd2");
  ASSERT_NE(w, nullptr);
  NsdDiskConfig::acquireConfigLock();
  w->localDevNameP = strdup("/dev/wexd0");
  NsdDiskConfig::releaseConfigLock();
  EXPECT_EQ(fence({id, NsdId()}, 81), std::vector<Errno>({19, 19}));
  EXPECT_EQ(fence({id2, id, NsdId()}, 82), std::vector<Errno>({109, 109, 109}));
  w->clientRelease();
}

// A request for a disk whose I/O is suspended waits in the suspended
// queue, shown so in the dump, and runs once the I/O resumes.  One that
// waits while the backup takes the disk over is answered 311 at the resume.
TEST_F(NsdServerTest, SuspendedRequestsRunAtResumeOrGoToTheNewActiveServer)
{
  startActive();
  NsdServerDisk *sdP = s->findServerDisk(id);
  ASSERT_NE(sdP, nullptr);
  s->suspendIO(sdP);
  (void)link.requestDirectly(C, NSD_SERVICE, NSD_VERSION, nsdMsgRead, rdwr(8, 512), 51);
  ASSERT_TRUE(eventually([&] { return dump().find("\nSuspended requests:\n") != std::string::npos; })) << dump();
  char from[64];
  std::string expected = "\nWorker threads: running 8, started 8, desired 8, active 0, highest 1\n"
                         "Requests: pending 1, highest pending 1, total processed 1\n"
                         "Buffer use: current 262144, highest 262144\n"
                         "Server state: suspendCount 0, killRequested 0, activeLocalIO 0\n"
                         "  reOpenRequested 0, reOpenInProgress 0, nsdJoinComplete 1, osdRequests 0x0\n"
                         "\nSuspended requests:\n"
                         "    nsdId 0A0B0C0D:11223344, msg_type 0, from " + std::string(C.tostring(from)) +
                         ", da 1:8, nBytes 512, type data\n"
                         "\nServer disks:\n\n"
                         "  Disk name   NsdId              Status    Hold I/O\n"
                         "  ----------  -----------------  --------  ---- ---\n"
                         "  nsd1        0A0B0C0D:11223344  active    1    0  \n"
                         "\nNSD nsd1:";
  // The workers' counts settle after the request is parked: waited for.
  std::string d;
  EXPECT_TRUE(eventually([&] {
    d = dump();
    return d.substr(0, expected.size()) == expected;
  })) << d;
  EXPECT_EQ(d.back(), '\n');
  EXPECT_TRUE(replies(C).empty());
  s->resumeIO(sdP);
  ASSERT_TRUE(eventually([&] { return replies(C).size() == 1; }));
  EXPECT_EQ(code(replies(C)[0]), 0);
  EXPECT_TRUE(replies(C)[0].data == std::string(512, 'd'));
  EXPECT_EQ(d.find("\nPending requests:\n"), std::string::npos);
  EXPECT_EQ(dump().find("\nSuspended requests:\n"), std::string::npos);
  // The count drops after the reply is sent.
  EXPECT_TRUE(eventually([&] { return s->curRequests == 0; })) << s->curRequests;

  // Suspended again, with C's request parked, the backup A takes the disk
  // over: this node is ready, A active, and the parked request goes back
  // to C with 311 once the I/O resumes.
  s->suspendIO(sdP);
  (void)link.requestDirectly(C, NSD_SERVICE, NSD_VERSION, nsdMsgRead, rdwr(8, 512), 52);
  ASSERT_TRUE(eventually([&] { return dump().find("\nSuspended requests:\n") != std::string::npos; }));
  link.request(A, NSD_SERVICE, NSD_VERSION, nsdMsgStopServer,
               std::string(reinterpret_cast<const char *>(id.b), 8), 53);
  ASSERT_TRUE(eventually([&] { return replies(A).size() == 1; }));
  EXPECT_EQ(code(replies(A)[0]), 0);
  EXPECT_EQ(status(), nsdReady);
  EXPECT_EQ(replies(C).size(), 1u);
  EXPECT_NE(dump().find("\nSuspended requests:\n"), std::string::npos);
  s->resumeIO(sdP);
  ASSERT_TRUE(eventually([&] { return replies(C).size() == 2; }));
  EXPECT_EQ(code(replies(C)[1]), E_NSD_NOT_ACTIVE);
  // The count drops after the reply is sent.
  EXPECT_TRUE(eventually([&] { return s->curRequests == 0; })) << s->curRequests;
  s->releServerDisk(sdP);
}

// The served disk's reads fail with an I/O error.  The backup A is asked to
// read the same range: when it cannot either, the client gets the error and
// this node stays active; when it can, A takes the active role, the client
// is sent away with 311, and the query of the active server names A.
TEST_F(NsdServerTest, AnIOErrorHandsTheDiskToABackupThatReadsTheRange)
{
  startActive();
  NsdServerDisk *sdP = s->findServerDisk(id);
  ASSERT_NE(sdP, nullptr);
  std::string point = sdP->disk->diskErrorName;
  s->releServerDisk(sdP);
  TriggerPoint::arm(point.c_str(), 0);
  // A echoes every request (a success without data) but fails the reads it
  // is asked to verify.
  link.peer(A).answer = [](const SentMsg &m, int *type, std::string *data) {
    if (m.hdr.msg_type == nsdMsgIOVerify)
    {
      Errno e = E_IO;
      *type = MSGT_HANDLER_ERROR;
      data->assign(reinterpret_cast<const char *>(&e), sizeof e);
    }
    else
      data->clear();
  };
  (void)link.requestDirectly(C, NSD_SERVICE, NSD_VERSION, nsdMsgRead, rdwr(8, 1024), 61);
  ASSERT_TRUE(eventually([&] { return replies(C).size() == 1; }));
  EXPECT_EQ(code(replies(C)[0]), E_IO);
  EXPECT_EQ(status(), nsdActive);
  ASSERT_EQ(sentOf(A, nsdMsgIOVerify).size(), 1u);
  rpc_nsdMsgIOVerify v;
  SentMsg m = sentOf(A, nsdMsgIOVerify)[0];
  ASSERT_EQ(rpc_nsdMsgIOVerify::cnvmsg(m.data.data(), static_cast<int>(m.data.size()), nullptr, &v), E_OK);
  EXPECT_TRUE(v.nsdId == id);
  EXPECT_EQ(v.sector, 8);
  EXPECT_EQ(v.nBytes, 1024);
  EXPECT_TRUE(sentOf(A, nsdMsgStartServer).empty());

  // A reads the range: it becomes the active server.
  link.peer(A).answer = [](const SentMsg &, int *, std::string *data) { data->clear(); };
  (void)link.requestDirectly(C, NSD_SERVICE, NSD_VERSION, nsdMsgRead, rdwr(16, 512), 62);
  ASSERT_TRUE(eventually([&] { return replies(C).size() == 2; }));
  EXPECT_EQ(code(replies(C)[1]), E_NSD_NOT_ACTIVE);
  EXPECT_EQ(status(), nsdError);
  ASSERT_EQ(sentOf(A, nsdMsgIOVerify).size(), 2u);
  m = sentOf(A, nsdMsgIOVerify)[1];
  ASSERT_EQ(rpc_nsdMsgIOVerify::cnvmsg(m.data.data(), static_cast<int>(m.data.size()), nullptr, &v), E_OK);
  EXPECT_EQ(v.sector, 16);
  EXPECT_EQ(v.nBytes, 512);
  ASSERT_EQ(sentOf(A, nsdMsgStartServer).size(), 1u);
  rpc_nsdMsgStartServer start;
  m = sentOf(A, nsdMsgStartServer)[0];
  ASSERT_EQ(rpc_nsdMsgStartServer::cnvmsg(m.data.data(), static_cast<int>(m.data.size()), nullptr, &start), E_OK);
  EXPECT_TRUE(start.nsdId == id);
  EXPECT_EQ(start.serverNode, A);
  // The client asks which node is active now.
  link.request(C, NSD_SERVICE, NSD_VERSION, nsdMsgQueryServer, std::string(reinterpret_cast<const char *>(id.b), 8),
               63);
  ASSERT_TRUE(eventually([&] { return replies(C).size() == 3; }));
  rpc_nsdReplyQueryServer active;
  m = replies(C)[2];
  ASSERT_EQ(rpc_nsdReplyQueryServer::cnvmsg(m.data.data(), static_cast<int>(m.data.size()), nullptr, &active), E_OK);
  EXPECT_EQ(active.activeServer, A);
  // Requests that reach this node now go back with 311, without disk I/O.
  (void)link.requestDirectly(C, NSD_SERVICE, NSD_VERSION, nsdMsgRead, rdwr(8, 512), 64);
  ASSERT_TRUE(eventually([&] { return replies(C).size() == 4; }));
  EXPECT_EQ(code(replies(C)[3]), E_NSD_NOT_ACTIVE);
  EXPECT_EQ(sentOf(A, nsdMsgIOVerify).size(), 2u);
  TriggerPoint::arm(point.c_str(), -1);
}

// The statistics reset clears the served disks' I/O counts that the dump
// shows, and the server goes on counting from 0.
TEST_F(NsdServerTest, TheStatisticsResetClearsTheServedDisksCounts)
{
  startActive();
  auto reads = [&] {
    std::string d = dump();
    size_t at = d.find("read operations completed: ");
    return at == std::string::npos ? -1 : atoi(d.c_str() + at + 27);
  };
  nsdStatsReset();
  const int before = reads();
  ASSERT_GE(before, 0) << dump();
  for (uint32_t msgId : {61u, 62u})
    (void)link.requestDirectly(C, NSD_SERVICE, NSD_VERSION, nsdMsgRead, rdwr(8, 512), msgId);
  ASSERT_TRUE(eventually([&] { return replies(C).size() == 2; }));
  EXPECT_EQ(reads(), before + 2) << dump();
  nsdStatsReset();
  EXPECT_EQ(reads(), 0) << dump();
  (void)link.requestDirectly(C, NSD_SERVICE, NSD_VERSION, nsdMsgRead, rdwr(8, 512), 63);
  ASSERT_TRUE(eventually([&] { return replies(C).size() == 3; }));
  EXPECT_EQ(reads(), 1) << dump();
}

// What the monitor and the events exporter see of the server: nothing
// before it starts and after it stops; while it runs, its counters, the
// list of served disks under its mutex and one line per NSD asked for.
TEST_F(NsdServerTest, TheMonitorAndTheEventsExporterSeeTheServedDisks)
{
  char line[256], none[64];
  NodeAddr().tostring(none);
  const std::string unknown = std::string("_nsddisk_ _name_ nsd1 _dstatus_ unknown _iocnt_ 0 _size_ 0 _addrpri_ ") +
                              none + " _addrbak_ " + none + "\n";
  EXPECT_FALSE(isNsdServerStarted());
  EXPECT_EQ(eeNsdDiskInfoDump("nsd1", line, sizeof line), static_cast<int>(unknown.size()));
  EXPECT_EQ(line, unknown);
  EXPECT_EQ(nsdServerPmonInfo(nullptr), nullptr);

  startActive();
  EXPECT_TRUE(isNsdServerStarted());
  for (uint32_t msgId : {61u, 62u})
    (void)link.requestDirectly(C, NSD_SERVICE, NSD_VERSION, nsdMsgRead, rdwr(8, 512), msgId);
  ASSERT_TRUE(eventually([&] { return replies(C).size() == 2; }));
  NsdBxpmonInfo info;
  ASSERT_EQ(nsdServerPmonInfo(&info), &info);
  EXPECT_EQ(info.totRequests, 2u);
  EXPECT_EQ(info.nServerDisks, 1);
  EXPECT_EQ(info.startedThreads, s->startedThreads);
  EXPECT_EQ(info.nsdMemUse, s->nsdMemUse);
  ASSERT_NE(info.serverStartedP, nullptr);
  EXPECT_TRUE(*info.serverStartedP);
  std::vector<std::string> names;
  info.mutexP->acquire();
  for (NsdServerDisk *p = info.allDisksP->listNext; p != info.allDisksP; p = p->listNext)
    if (p->disk != nullptr)
      names.push_back(p->config->name);
  info.mutexP->release();
  EXPECT_EQ(names, std::vector<std::string>({"nsd1"}));

  // The 1 MiB disk file, its primary (this node) and its backup.
  char pri[64], bak[64];
  NsdDiskConfig *cfg = NsdDiskConfig::lookupAndHold(cc, "nsd1");
  ASSERT_NE(cfg, nullptr);
  const std::string active = std::string("_nsddisk_ _name_ nsd1 _dstatus_ active _iocnt_ 0 _size_ 1 _addrpri_ ") +
                             cfg->servers[0].tostring(pri) + " _addrbak_ " + cfg->servers[1].tostring(bak) + "\n";
  cfg->clientRelease();
  // The replies leave before their workers count the transfers done.
  EXPECT_TRUE(eventually([&] { return eeNsdDiskInfoDump("nsd1", line, sizeof line) == static_cast<int>(active.size()) &&
                                      line == active; }))
      << line;
  EXPECT_EQ(eeNsdDiskInfoDump("nsd2", line, sizeof line), static_cast<int>(unknown.size()));
  EXPECT_EQ(std::string(line).find("_name_ nsd2 _dstatus_ unknown _iocnt_ 0 _size_ 0 "), 10u) << line;
  // A buffer too small: the length it needed, the text cut and ended.
  EXPECT_EQ(eeNsdDiskInfoDump("nsd1", line, 10), static_cast<int>(active.size()));
  EXPECT_EQ(line, active.substr(0, 9));
  EXPECT_EQ(eeNsdDiskInfoDump("nsd1", nullptr, 10), 0);

  nsdServerStop();
  EXPECT_FALSE(isNsdServerStarted());
  (void)eeNsdDiskInfoDump("nsd1", line, sizeof line);
  EXPECT_EQ(line, unknown);
}

// A stop answers what is still queued with 19 (a purged request gets
// nothing) and refuses what arrives after it; a start serves the disk
// again, once, with the buffers of one start.
TEST_F(NsdServerTest, AStopAnswersWhatIsQueuedAndAStartServesAgain)
{
  cc->addr2NodeInfo(self)->status = NodeInfo::nodeUnknown;  // not joined: requests wait
  ASSERT_EQ(s->start(), E_OK);
  s->reOpenServerDisks(OSD_OPEN | OSD_ACTIVATE_PRIMARY);
  ASSERT_TRUE(eventually([&] { return status() == nsdActive; })) << status();
  (void)link.requestDirectly(C, NSD_SERVICE, NSD_VERSION, nsdMsgRead, rdwr(8, 512), 31);
  (void)link.requestDirectly(B, NSD_SERVICE, NSD_VERSION, nsdMsgRead, rdwr(8, 512), 32);
  ASSERT_EQ(s->curRequests, 2);
  s->PurgeServerReq(B);
  nsdServerStop();
  EXPECT_FALSE(isNsdServerStarted());
  ASSERT_EQ(replies(C).size(), 1u);
  EXPECT_EQ(code(replies(C)[0]), E_NODEV);
  EXPECT_TRUE(replies(B).empty());
  EXPECT_EQ(s->curRequests, 0);
  EXPECT_EQ(s->nServerDisks, 0);
  EXPECT_EQ(s->nsdMemUse, 0);
  EXPECT_EQ(link.requestDirectly(C, NSD_SERVICE, NSD_VERSION, nsdMsgRead, rdwr(8, 512), 33), E_NODEV);

  cc->addr2NodeInfo(self)->status = NodeInfo::nodeUp;
  ASSERT_EQ(nsdServerStart(), E_OK);
  s->reOpenServerDisks(OSD_OPEN | OSD_ACTIVATE_PRIMARY);
  ASSERT_TRUE(eventually([&] { return status() == nsdActive; })) << status();
  EXPECT_EQ(s->nServerDisks, 1);
  std::string d = dump();
  EXPECT_NE(d.find("Buffer use: current 262144, highest 262144\n"), std::string::npos) << d;
  size_t line = d.find("  nsd1        0A0B0C0D:11223344  active");
  ASSERT_NE(line, std::string::npos) << d;
  EXPECT_EQ(d.find("  nsd1        0A0B0C0D:11223344", line + 1), std::string::npos) << d;
  (void)link.requestDirectly(C, NSD_SERVICE, NSD_VERSION, nsdMsgRead, rdwr(8, 512), 34);
  ASSERT_TRUE(eventually([&] { return replies(C).size() == 2; }));
  EXPECT_EQ(replies(C)[1].hdr.msg_type, MSGT_REPLY);
  EXPECT_TRUE(replies(C)[1].data == std::string(512, 'd'));
}

}  // namespace
