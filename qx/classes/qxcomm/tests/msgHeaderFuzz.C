// Fuzz entry of the node message header: any bytes taken as a header and
// its data are decoded as the receive state machine does it
// (qxcDecodeHeader, in this node's byte order and in the other one), then
// classified, flagged and dispatched through a registry as the receive
// path does it.  Every step ends in a result, never in a read past the
// input, an assertion or a crash.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "qx/classes/qxcomm/QxcMsgHeader.h"
#include "qx/classes/qxcomm/ServiceRegister.h"

namespace {

[[nodiscard]] Errno readFirstWord(RpcContext *rctxP, char *dataP)
{
  // A handler may read what the header announced, and no more.
  uint32_t w = 0;
  if (dataP != nullptr && rctxP->msgP->msg_len >= sizeof w)
    memcpy(&w, dataP, sizeof w);
  return Errno(w & 0x7F);
}

const QxcMsgDesc fuzzTable[] = {
  {readFirstWord, "first", 0},
  {readFirstWord, "second", 0x1},
  {nullptr, "unset", 0},
};

ServiceRegister *fuzzRegistry()
{
  static ServiceRegister *regP = [] {
    ServiceRegister *r = new ServiceRegister;
    services = r;
    (void)qxcRegisterService(1, 1, 3, fuzzTable);
    (void)qxcRegisterService(19, 1, 2, fuzzTable);
    return r;
  }();
  return regP;
}

void oneOrder(const uint8_t *data, size_t size, bool other)
{
  QxcMsgHeader h;
  memcpy(&h, data, sizeof h);
  if (qxcDecodeHeader(&h, other) != E_OK)
    return;
  if (h.msg_len > size - sizeof h)
    return;  // not sent (yet)
  std::vector<char> body(data + sizeof h, data + sizeof h + h.msg_len);
  (void)qxcClassify(&h);
  uint32_t flags = qxcReceivedFlags(&h);
  (void)qxcMsgName(h.service, h.msg_type);
  if (MSGT_IS_REPLY(h.msg_type) || h.msg_type == MSGT_GETDATA)
  {
    if ((flags & QXC_HANDLE_DIRECTLY) == 0 && MSGT_IS_REPLY(h.msg_type))
      abort();  // a reply must never reach a handler
    return;
  }
  RpcContext ctx = {};
  ctx.msgP = &h;
  Errno err = E_OK;
  (void)services->handleMsg(&ctx, body.empty() ? nullptr : body.data(), &err);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < sizeof(QxcMsgHeader) || size > (1u << 20))
    return 0;
  fuzzRegistry();
  oneOrder(data, size, false);
  oneOrder(data, size, true);
  return 0;
}
