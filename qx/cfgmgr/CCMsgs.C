// The decoders of service 1's records (see CCMsgs.h).
#include "qx/cfgmgr/CCMsgs.h"

#include <string.h>
#include <sys/socket.h>

#include "qx/cfgmgr/DiskLease.h"
#include "qx/classes/basic/BigEndian.h"
#include "qx/tasking/ConfigSettings.h"

namespace {

uint32_t word(const char *p, bool swap)
{
  uint32_t w;
  memcpy(&w, p, sizeof w);
  return swap ? ByteSwap32(w) : w;
}

// The end of the NUL-terminated text at p inside [p, end), or null.
const char *textEnd(const char *p, const char *end)
{
  if (p >= end)
    return nullptr;
  return static_cast<const char *>(memchr(p, '\0', static_cast<size_t>(end - p)));
}

}  // namespace

Errno decodeBXRemote(const char *dataP, size_t len, bool swap, BXRemoteMsg *outP)
{
  if (dataP == nullptr || len < sizeof(int32_t) + 1 || textEnd(dataP + 4, dataP + len) == nullptr)
    return E_BADMSG;
  outP->flags = word(dataP, swap);
  outP->text = dataP + 4;
  return (outP->flags & ~1u) == 0 ? E_OK : E_BADMSG;
}

Errno decodeBXRemoteReply(const char *dataP, size_t len, bool swap, BXRemoteReply *outP)
{
  if (dataP == nullptr || len < sizeof(int32_t))
    return E_BADMSG;
  outP->status = static_cast<int32_t>(word(dataP, swap));
  outP->out = len > 4 ? dataP + 4 : nullptr;
  outP->outLen = len > 4 ? strnlen(dataP + 4, len - 4) : 0;
  return E_OK;
}

Errno decodeRemoteAssert(const char *dataP, size_t len, bool swap, RemoteAssertMsg *outP)
{
  // Four words, the file name and the text, each with its NUL.
  const size_t head = 4 * sizeof(int32_t);
  if (dataP == nullptr || len < head + 2)
    return E_BADMSG;
  const char *end = dataP + len;
  const char *fileEnd = textEnd(dataP + head, end);
  if (fileEnd == nullptr || textEnd(fileEnd + 1, end) == nullptr)
    return E_BADMSG;
  outP->flags = word(dataP, swap);
  outP->v1 = static_cast<int32_t>(word(dataP + 4, swap));
  outP->v2 = static_cast<int32_t>(word(dataP + 8, swap));
  outP->line = word(dataP + 12, swap);
  outP->file = dataP + head;
  outP->text = fileEnd + 1;
  return E_OK;
}

Errno decodeRelayRequest(const char *dataP, size_t len, bool swap, bool peerIsLinux, InitMessage *outP)
{
  if (dataP == nullptr || len < static_cast<size_t>(CMD_REQUEST_FIXED) || len > sizeof(InitMessage))
    return E_BADMSG;
  const size_t routingAt = offsetof(InitMessage, routing);
  if (textEnd(dataP + routingAt, dataP + len) == nullptr)
    return E_BADMSG;
  *outP = InitMessage();
  memcpy(outP, dataP, len);
  if (outP->hdr.kind != MSG_KIND_COMMAND)
    return E_BADMSG;
  if (swap)
  {
    // The tool's address is in network order already.
    outP->hdr.senderPid = ByteSwap16(outP->hdr.senderPid);
    outP->hdr.generation = ByteSwap32(outP->hdr.generation);
    outP->replyQueue = static_cast<int32_t>(ByteSwap32(static_cast<uint32_t>(outP->replyQueue)));
    outP->toolPid = static_cast<int32_t>(ByteSwap32(static_cast<uint32_t>(outP->toolPid)));
  }
  if (!peerIsLinux)
    outP->toolAddr.sin_family = AF_INET;
  return E_OK;
}

Errno decodeLeaseRequest(const char *dataP, size_t len, bool swap, int32_t *secondsP)
{
  Errno err = ccMsgWord(dataP, len, swap, false, secondsP);
  if (err != E_OK)
    return err;
  return *secondsP >= 0 ? E_OK : E_BADMSG;
}

Errno decodeFeatureLevel(const char *dataP, size_t len, bool swap, int32_t *levelP)
{
  Errno err = ccMsgWord(dataP, len, swap, false, levelP);
  if (err != E_OK)
    return err;
  return *levelP >= 0 && *levelP <= MAX_FEATURE_LEVEL_ALLOWED ? E_OK : E_BADMSG;
}
