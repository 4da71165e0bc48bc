// The performance monitor on the daemon's own port: a client whose
// connect message names the exporter's connection kind is answered by
// node messaging and handed to the exporter, which serves it only once
// "bxpmon edpc" is on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/ClusterTest.h"
#include "tests/support/MonClient.h"

namespace {

bool contains(const std::string &s, const std::string &part)
{
  return s.find(part) != std::string::npos;
}

class BxpmonDaemonPortTest : public ClusterTest
{
};

TEST_F(BxpmonDaemonPortTest, MonitorClientsAreHandedToTheExporter)
{
  const char *const client = R"PY(import socket, struct, sys
s = socket.create_connection((sys.argv[1], 1191), timeout=30)
g = bytearray(40)
for word, value in ((0, 0xF3689038), (5, 12), (7, 7), (9, 2)):
    struct.pack_into(">I", g, 4 * word, value)
s.sendall(g)
reply = b""
while len(reply) < 20:
    b = s.recv(20 - len(reply))
    if not b:
        break
    reply += b
print("reply", len(reply), "%08x" % struct.unpack(">I", reply[:4])[0] if len(reply) >= 4 else "-")
got = b""
try:
    s.sendall(b"bxpmon w\n")
    while b"_response_ end\n" not in got:
        b = s.recv(4096)
        if not b:
            break
        got += b
except OSError:
    pass
sys.stdout.write(got.decode(errors="replace") if got else "closed\n")
)PY";
  makeNodes(1, 1);
  startDaemon(1);
  ASSERT_TRUE(ready(1)) << out(1) << err(1);
  TestNode *node = nodes[0].get();
  ASSERT_TRUE(node->writeVar("dpclient.py", client));
  // Before "edpc" the exporter takes the socket and closes it.
  RunResult before = node->exec("python3 /var/brix/dpclient.py " + addr(1) + " 2>&1");
  EXPECT_TRUE(contains(before.out, "reply 20 f3689038\n")) << before.out;
  EXPECT_TRUE(contains(before.out, "closed\n")) << before.out;
  MonClient c(node->varPath("bxpmon/bxpmonSocket"));
  ASSERT_TRUE(c.ok());
  std::vector<std::string> on = c.ask("bxpmon edpc");
  ASSERT_EQ(on.size(), 1u);
  RunResult after = node->exec("python3 /var/brix/dpclient.py " + addr(1) + " 2>&1");
  EXPECT_TRUE(contains(after.out, "reply 20 f3689038\n")) << after.out;
  EXPECT_TRUE(contains(after.out, "_response_ begin bxpmon w\n_bxpmon::w_ ")) << after.out;
  EXPECT_TRUE(contains(after.out, "_response_ end\n")) << after.out;
}

}  // namespace
