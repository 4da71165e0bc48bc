#include "qx/classes/qxcomm/tests/FakeLink.h"

#include <gtest/gtest.h>
#include <string.h>

#include "qx/classes/qxcomm/PendMsgTab.h"

FakeLink *theFakeLink = nullptr;

namespace {

[[nodiscard]] Errno sendHook(ClusterConfiguration *, NodeAddr dest, const struct iovec *iovP, int iovCount, int low, int limit,
               HiResTime *timeoutP)
{
  return theFakeLink->send(dest, iovP, iovCount, low, limit, timeoutP);
}

void setErrorHook(ClusterConfiguration *, NodeAddr node, Errno err)
{
  theFakeLink->errorsSet.push_back({node, err});
}

void clearErrorHook(ClusterConfiguration *, NodeAddr node)
{
  theFakeLink->errorsSet.push_back({node, E_OK});
}

}  // namespace

void FakeLink::install()
{
  theFakeLink = this;
  saved = llcCalls;
  llcCalls = {sendHook, setErrorHook, clearErrorHook, nullptr};
}

void FakeLink::uninstall()
{
  llcCalls = saved;
  theFakeLink = nullptr;
}

std::vector<SentMsg> FakeLink::sentTo(NodeAddr node)
{
  std::lock_guard<std::mutex> g(m);
  std::vector<SentMsg> v;
  for (const SentMsg &s : sent)
    if (node == NodeAddr() || s.dest == node)
      v.push_back(s);
  return v;
}

std::vector<std::string> FakeLink::dataSentTo(NodeAddr node, int service, int type)
{
  std::vector<std::string> v;
  for (const SentMsg &s : sentTo(node))
    if (s.hdr.service == service && (type < 0 || s.hdr.msg_type == type))
      v.push_back(s.data);
  return v;
}

size_t FakeLink::count()
{
  std::lock_guard<std::mutex> g(m);
  return sent.size();
}

Errno FakeLink::send(NodeAddr dest, const struct iovec *iovP, int iovCount, int low, int limit, HiResTime *timeoutP)
{
  SentMsg s;
  s.dest = dest;
  EXPECT_EQ(iovP[0].iov_len >= sizeof(QxcMsgHeader), true);
  memcpy(&s.hdr, iovP[0].iov_base, sizeof s.hdr);
  // The header may carry the data in the same piece (error replies).
  s.data.assign(static_cast<const char *>(iovP[0].iov_base) + sizeof s.hdr, iovP[0].iov_len - sizeof s.hdr);
  for (int i = 1; i < iovCount; i++)
    s.data.append(static_cast<const char *>(iovP[i].iov_base), iovP[i].iov_len);
  EXPECT_EQ(s.data.size(), s.hdr.msg_len);
  s.lowVersion = low;
  s.versionLimit = limit;
  s.timed = timeoutP != nullptr;
  Peer p;
  {
    std::lock_guard<std::mutex> g(m);
    p = peers[dest.value()];
    if (p.daemonVersion != 0 && (p.daemonVersion < low || p.daemonVersion >= limit))
      return E_VERSION_RANGE;
    sent.push_back(s);
  }
  if (p.mode == FAIL || (p.failType >= 0 && p.failType == s.hdr.msg_type))
    return p.failWith;
  if (p.mode == SILENT || MSGT_IS_REPLY(s.hdr.msg_type))
    return E_OK;
  int type = MSGT_REPLY;
  std::string data = s.data;
  if (p.answer)
    p.answer(s, &type, &data);
  return deliver(s, type, data, nullptr, nullptr, true);
}

Errno FakeLink::reply(const SentMsg &request, int type, const std::string &data, const NodeIncarnation *incP,
                      bool *intoCallerBufP)
{
  return deliver(request, type, data, incP, intoCallerBufP, false);
}

Errno FakeLink::deliver(const SentMsg &request, int type, const std::string &data, const NodeIncarnation *incP,
                        bool *intoCallerBufP, bool viaEntry)
{
  QxcMsgHeader h = request.hdr;
  h.sender = request.dest;
  h.msg_type = static_cast<uint8_t>(type);
  h.msg_len = static_cast<uint32_t>(data.size());
  h.replyBufFlag = request.hdr.replyBufFlag & QXC_REPLY_BUF_FLAG;
  h.groupSeq = 0;
  NodeIncarnation inc;
  if (incP != nullptr)
    inc = *incP;
  else
    inc.init(ccP, request.dest);
  MsgDataBuf buf;
  EXPECT_EQ(buf.allocBuf(&h), E_OK);
  if (!data.empty())
    memcpy(buf.dataP, data.data(), data.size());
  if (intoCallerBufP != nullptr)
    *intoCallerBufP = buf.dataP != nullptr && buf.toBeFreed == 0;
  // The receiver thread's entry applies a reply whatever it finds; the
  // tests that look at the result apply it as that entry does.
  if (viaEntry)
    return qxcHandleMsgDirectly(ccP, &h, &buf, inc, &remoteNodeChar);
  return pending->HandleReply(&h, &buf, inc, &remoteNodeChar);
}

QxcMsgHeader FakeLink::requestHeader(NodeAddr from, int service, int version, int type, size_t len, uint32_t msgId,
                                     uint16_t flag)
{
  QxcMsgHeader h = {};
  h.magic = QXCOMM_MAGIC;
  h.service = static_cast<uint16_t>(service);
  h.version = static_cast<uint16_t>(version);
  h.sender = from;
  h.msg_id = msgId;
  h.msg_type = static_cast<uint8_t>(type);
  h.replyBufFlag = flag;
  h.msg_len = static_cast<uint32_t>(len);
  return h;
}

void FakeLink::request(NodeAddr from, int service, int version, int type, const std::string &data, uint32_t msgId,
                       uint16_t replyBufFlag, const NodeIncarnation *incP)
{
  QxcMsgHeader h = requestHeader(from, service, version, type, data.size(), msgId, replyBufFlag);
  NodeIncarnation inc;
  if (incP != nullptr)
    inc = *incP;
  else
    inc.init(ccP, from);
  MsgDataBuf buf;
  EXPECT_EQ(buf.allocBuf(&h), E_OK);
  if (!data.empty())
    memcpy(buf.dataP, data.data(), data.size());
  qxcHandleMsg(ccP, &h, &buf, inc, &remoteNodeChar);
}

Errno FakeLink::requestDirectly(NodeAddr from, int service, int version, int type, const std::string &data,
                                uint32_t msgId)
{
  QxcMsgHeader h = requestHeader(from, service, version, type, data.size(), msgId, 0);
  NodeIncarnation inc;
  inc.init(ccP, from);
  MsgDataBuf buf;
  EXPECT_EQ(buf.allocBuf(&h), E_OK);
  if (!data.empty())
    memcpy(buf.dataP, data.data(), data.size());
  return qxcHandleMsgDirectly(ccP, &h, &buf, inc, &remoteNodeChar);
}
