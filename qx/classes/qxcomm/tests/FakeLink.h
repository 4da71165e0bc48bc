// A double of the network for node messaging's tests: it takes the link
// layer's place in llcCalls, records every message sent, and plays the
// other nodes: each answers, stays silent, or makes the send fail.  Replies
// from the other nodes come in as the receive path brings them: a buffer
// from MsgDataBuf::allocBuf, then qxcHandleMsgDirectly.
#ifndef QX_CLASSES_QXCOMM_TESTS_FAKELINK_H
#define QX_CLASSES_QXCOMM_TESTS_FAKELINK_H

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qx/classes/qxcomm/llcLink.h"
#include "qx/classes/qxcomm/llcomm.h"

// One message as the link layer got it.
struct SentMsg
{
  NodeAddr dest;
  QxcMsgHeader hdr;
  std::string data;
  int lowVersion;
  int versionLimit;
  bool timed;
};

// A peer of another byte order sees this node's words swapped.
const NodeChar remoteNodeChar = {902, 32, 0, 1, 0};

class FakeLink
{
 public:
  enum Mode
  {
    ANSWER,  // replies at once with answer(request)
    SILENT,  // keeps the message; the test answers later, or never
    FAIL,    // the send fails with failWith
  };
  struct Peer
  {
    Mode mode = ANSWER;
    Errno failWith = E_OK;
    // Sends of this message type fail with failWith whatever the mode (-1:
    // none): a node that fails at one step of a protocol.
    int failType = -1;
    // The peer's daemon version (0: within every window): a send whose
    // version window leaves it out is refused as the link layer does,
    // unsent.
    int daemonVersion = 0;
    // The reply's type and data for a request; default: an echo.
    std::function<void(const SentMsg &, int *type, std::string *data)> answer;
  };

  void install();
  void uninstall();

  Peer &peer(NodeAddr node) { return peers[node.value()]; }
  // The messages sent so far to `node` (all when -1).
  std::vector<SentMsg> sentTo(NodeAddr node = NodeAddr());
  // The data of those of one service and type (any type when -1), in
  // the order sent.
  std::vector<std::string> dataSentTo(NodeAddr node, int service, int type = -1);
  size_t count();

  // A reply or error reply of `from` to `request` arrives; the result of
  // applying it, and whether its data went straight into the caller's
  // buffer.  The incarnation of `from` is recorded now unless given.
  [[nodiscard]] Errno reply(const SentMsg &request, int type, const std::string &data, const NodeIncarnation *incP = nullptr,
              bool *intoCallerBufP = nullptr);
  // A request of `from` arrives and a worker handles it.
  void request(NodeAddr from, int service, int version, int type, const std::string &data, uint32_t msgId = 7,
               uint16_t replyBufFlag = 0, const NodeIncarnation *incP = nullptr);
  // The same on the receiver thread: its result.
  [[nodiscard]] Errno requestDirectly(NodeAddr from, int service, int version, int type, const std::string &data,
                        uint32_t msgId = 7);

  // What the link layer got: recorded, and played by the peer.
  [[nodiscard]] Errno send(NodeAddr dest, const struct iovec *iovP, int iovCount, int low, int limit, HiResTime *timeoutP);

  ClusterConfiguration *ccP = nullptr;
  std::map<uint32_t, Peer> peers;
  std::vector<std::pair<NodeAddr, Errno>> errorsSet;

 private:
  [[nodiscard]] Errno deliver(const SentMsg &request, int type, const std::string &data, const NodeIncarnation *incP,
                bool *intoCallerBufP, bool viaEntry);
  QxcMsgHeader requestHeader(NodeAddr from, int service, int version, int type, size_t len, uint32_t msgId,
                             uint16_t flag);

  std::mutex m;
  std::vector<SentMsg> sent;
  LlcCalls saved = {};
};

extern FakeLink *theFakeLink;

#endif
