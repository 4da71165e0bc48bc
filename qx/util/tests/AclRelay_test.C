// The ACL tools' relay for a file of another cluster, against the fake
// daemon of the relay client's tests and the fake user library: what goes
// to the daemon, and what the tools make of its answers.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "qx/cfgmgr/tests/FakeCmdDaemon.h"
#include "qx/libkova/KovaFake.h"
#include "qx/util/AclTools.h"

namespace {

using namespace fakecmd;

const char *const kRemote = "/fake/remote";
const std::string kAcl = std::string("\x20\0\0\0\x01\0\x01\x0F", 8) + std::string(16, '\0') +
                         std::string("\x08\0\x0F\x01\0\0\0\0", 8);

class AclRelayTest : public FakeCmdDaemonTest
{
 protected:
  void SetUp() override
  {
    FakeCmdDaemonTest::SetUp();
    kovafake::reset();
    kovafake::File f;
    f.stat.flags = kRemoteStatOtherDomain;
    f.stat.sgId[0] = 0xAABBCCDD;
    f.stat.sgId[1] = 0x11;
    f.stat.mode = 0100644;
    f.accessAcl = kAcl;
    kovafake::files()[kRemote] = f;
  }
  static std::string block(int fd)
  {
    char *data = nullptr;
    int len = 0;
    Errno e = recvDataBlock(fd, &data, &len);
    std::string s = e == E_OK ? std::string(data, size_t(len)) : std::string();
    free(data);
    return s;
  }
  static void send(int fd, const std::string &s) { EXPECT_EQ(sendDataBlock(fd, s.data(), static_cast<int>(s.size())), 0); }
};

TEST_F(AclRelayTest, PutSendsTheTextAndAppliesTheBufferThatComesBack)
{
  std::string stat, text;
  Outcome o = runTool(putAclTool, {"qxputacl", kRemote}, [&](int fd, const InitMessage &req) {
    EXPECT_EQ(req.hdr.code, 47);
    EXPECT_STREQ(req.routing, "AABBCCDD:00000011");
    put(fd, control(CMD_CALLBACK, 0, req.toolPid));
    stat = block(fd);
    for (std::string piece; !(piece = block(fd)).empty();)
      text += piece;
    send(fd, "success.\n");
    send(fd, kAcl);
    put(fd, control(CMD_STATUS, 0, req.toolPid));
  }, true, "user::rwxc\nother::r---\n");
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_TRUE(o.err.find("qxputacl: this command will run on a remote node, ") != std::string::npos) << o.err;
  EXPECT_EQ(stat.size(), 28u);
  EXPECT_EQ(text, "user::rwxc\nother::r---\n");
  ASSERT_FALSE(kovafake::calls().empty());
  EXPECT_EQ(kovafake::calls().back().name, "kova_putacl");
  EXPECT_EQ(kovafake::calls().back().buffer, kAcl);
  // The buffer holds the owning cluster's numbers: the module is told not
  // to turn them again.
  EXPECT_EQ(kovafake::calls().back().flags, 0x40);
}

TEST_F(AclRelayTest, PutMapsTheRemoteAnswers)
{
  // Error text: copied to standard error, status 22, nothing applied.
  Outcome o = runTool(putAclTool, {"qxputacl", kRemote}, [&](int fd, const InitMessage &req) {
    put(fd, control(CMD_CALLBACK, 0, req.toolPid));
    while (!block(fd).empty())
    {
    }
    send(fd, "bad entry\n");
    send(fd, "second line\n");
    send(fd, "");
    put(fd, control(CMD_STATUS, 0, req.toolPid));
  }, true, "usr::rwxc\n");
  EXPECT_EQ(o.rc, 22);
  EXPECT_TRUE(o.err.find("bad entry\nsecond line\n") != std::string::npos) << o.err;
  // A buffer whose length field disagrees with its block.
  o = runTool(putAclTool, {"qxputacl", kRemote}, [&](int fd, const InitMessage &req) {
    put(fd, control(CMD_CALLBACK, 0, req.toolPid));
    while (!block(fd).empty())
    {
    }
    send(fd, "success.\n");
    send(fd, kAcl + "extra!!!");
    put(fd, control(CMD_STATUS, 0, req.toolPid));
  }, true, "user::rwxc\n");
  EXPECT_EQ(o.rc, 22);
  EXPECT_TRUE(o.err.find("remoteParseInput: Invalid argument\n") != std::string::npos) << o.err;
  // success with no buffer: nothing to apply.
  o = runTool(putAclTool, {"qxputacl", kRemote}, [&](int fd, const InitMessage &req) {
    put(fd, control(CMD_CALLBACK, 0, req.toolPid));
    while (!block(fd).empty())
    {
    }
    send(fd, "success.\n");
    send(fd, "");
    put(fd, control(CMD_STATUS, 0, req.toolPid));
  }, true, "# nothing\n");
  EXPECT_EQ(o.rc, 0) << o.err;
  for (const kovafake::Call &c : kovafake::calls())
    EXPECT_NE(c.name, "kova_putacl");
}

TEST_F(AclRelayTest, GetSendsTheBufferAndItsRecordAndCopiesTheText)
{
  std::string piece;
  Outcome o = runTool(getAclTool, {"qxgetacl", kRemote}, [&](int fd, const InitMessage &req) {
    EXPECT_EQ(req.hdr.code, 46);
    EXPECT_STREQ(req.routing, "AABBCCDD:00000011");
    put(fd, control(CMD_CALLBACK, 0, req.toolPid));
    piece = block(fd);
    send(fd, "#owner:alice\n");
    send(fd, "user::rwxc\n");
    send(fd, "");
    put(fd, control(CMD_STATUS, 0, req.toolPid));
  });
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out, "#owner:alice\nuser::rwxc\n");
  ASSERT_EQ(piece.size(), kAcl.size() + 28);
  EXPECT_EQ(piece.substr(0, kAcl.size()), kAcl);
  // The file's record follows the buffer.
  uint32_t sg0;
  memcpy(&sg0, piece.data() + kAcl.size() + 4, 4);
  EXPECT_EQ(sg0, 0xAABBCCDDu);
  // Read with the owning cluster's numbers, which its tools name.
  bool asked = false;
  for (const kovafake::Call &c : kovafake::calls())
    if (c.name == "kova_getacl")
    {
      asked = true;
      EXPECT_NE(c.flags & 0x40, 0) << c.flags;
    }
  EXPECT_TRUE(asked);
}

}  // namespace
