#include "qx/pmon/BxpmonMsg.h"

#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/ControlCmd.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/pmon/BxpmonRpcReplies.h"
#include "qx/pmon/EECommand.h"
#include "qx/pmon/exporter/EEConnType.h"

namespace {

const char kUnknownMsg[] = "_event_ exception _type_ UNKNOWN_MSG\n";
const char kInvalid[] = "_event_ exception _type_ E_INVAL\n";
const char kMallocFailure[] = "_event_ exception _type_ mallocfailure\n";
// Answer lines that would not fit one message of the messaging layer.
const char kOverflow[] = "_event_ exception _type_ bufferoverflow\n";

const QxcMsgDesc kBxpmonTable[] = {{bxpmonMsgHandler, "bxpmonMsgRequest", 0}};

BxpmonMsgCommon textHeader(size_t textBytes)
{
  BxpmonMsgCommon hdr{};
  hdr.kind = kBxpmonKindText;
  hdr.textLen = static_cast<uint32_t>(textBytes + 1);
  return hdr;
}

// `extractResponses`: the lines of the reply as one string (empty when
// there are none); null when memory is short.
char *extractResponses(EEReply *replyP)
{
  char *textP = static_cast<char *>(malloc(replyP->bytes() + 1));
  if (textP == nullptr)
    return nullptr;
  size_t at = 0;
  for (const StrLLItem *p = replyP->first(); p != nullptr; p = p->next())
    if (p->text() != nullptr)
    {
      size_t n = strlen(p->text());
      memcpy(textP + at, p->text(), n);
      at += n;
    }
  textP[at] = '\0';
  replyP->clear();
  return textP;
}

// The answer of one node: its text, line by line, as lines of this reply.
Errno appendAnswer(const char *text, size_t len, EEReply *replyP)
{
  EEReply lines;
  size_t at = 0;
  while (at < len)
  {
    const char *endP = static_cast<const char *>(memchr(text + at, '\n', len - at));
    size_t n = endP != nullptr ? static_cast<size_t>(endP - (text + at)) : len - at;
    Errno err = lines.add("%.*s\n", static_cast<int>(n > EEReply::kMaxLine ? EEReply::kMaxLine : n), text + at);
    if (err != E_OK)
      return err;
    at += n + 1;
  }
  replyP->take(&lines);
  return E_OK;
}

Errno appendOne(ClusterConfiguration *ccP, NodeAddr node, QxcReply *recP, const char *line, EEReply *replyP)
{
  int code = recP->err != E_OK ? recP->err : E_NODE_FAILED;
  if (recP->status == QxcReply::success)
  {
    rpc_bxpmonReplyRequest rep(recP->reply_data, static_cast<uint32_t>(recP->reply_len));
    if (recP->reply_len >= 0 && rep.cnvmsg(recP->peer) == E_OK)
      return appendAnswer(rep.text(), rep.textLen(), replyP);
    code = E_INVAL;  // a reply that is no answer counts as the node's failure
  }
  char addr[IPADDR_STRLEN];
  const char *name = ccP->getNodeName(node);
  return bxpmon_rpcFailure(node.tostring(addr), name != nullptr ? name : "?unknown?", line, code, replyP);
}

// The answer text of a checked request line: the framed lines of its run
// as a request on behalf of another node.
const char *runRequest(const char *line, char **ownedP)
{
  EEReply out;
  if (eeFrameResponse(eeRpcRequest, nullptr, line, &out) != E_OK)
    return kMallocFailure;
  if (out.bytes() + sizeof(BxpmonMsgCommon) + 1 > MAX_MSG_LEN)
    return kOverflow;
  *ownedP = extractResponses(&out);
  return *ownedP != nullptr ? *ownedP : kMallocFailure;
}

// Messaging asks a node once per call, so a node listed k times is asked
// in k rounds: round r holds the (r + 1)-th entry of every node listed
// that often, and the nodes of one round are asked at once.  The records
// come back in the order of `dests`; false when memory runs out.
bool sendRounds(ClusterConfiguration *ccP, NodeAddr *dests, int n, const char *line, QxcReply *recsP,
                int *roundOfP)
{
  int rounds = 0;
  for (int i = 0; i < n; i++)
  {
    roundOfP[i] = 0;
    for (int j = 0; j < i; j++)
      if (dests[j] == dests[i])
        roundOfP[i]++;
    if (roundOfP[i] + 1 > rounds)
      rounds = roundOfP[i] + 1;
  }
  auto *subDestsP = static_cast<NodeAddr *>(malloc(sizeof(NodeAddr) * static_cast<size_t>(n)));
  auto *subRecsP = static_cast<QxcReply *>(calloc(static_cast<size_t>(n), sizeof(QxcReply)));
  bool ok = subDestsP != nullptr && subRecsP != nullptr;
  const size_t lineLen = strlen(line);
  BxpmonMsgCommon hdr = textHeader(lineLen);
  for (int r = 0; r < rounds && ok; r++)
  {
    int m = 0;
    for (int i = 0; i < n; i++)
      if (roundOfP[i] == r)
        subDestsP[m++] = dests[i];
    // Each node's own record tells; the summary count is not needed.
    (void)qxcSendVa(ccP, QXC_SVC(BxpmonService, BxpmonVersion), bxpmonMsgRequest, m, subDestsP, subRecsP,
                    nullptr, static_cast<int>(sizeof hdr), &hdr, static_cast<int>(lineLen + 1), line, QXC_PL_END);
    m = 0;
    for (int i = 0; i < n; i++)
      if (roundOfP[i] == r)
        recsP[i] = subRecsP[m++];
  }
  free(subRecsP);
  free(subDestsP);
  return ok;
}

}  // namespace

void cnvBxpmonMsgCommon(BxpmonMsgCommon *hdrP)
{
  hdrP->rsvd2 = ByteSwap16(hdrP->rsvd2);
  hdrP->textLen = ByteSwap32(hdrP->textLen);
}

Errno rpc_bxpmonMsgRequest::cnvmsg(const NodeChar *ncP)
{
  if (dataP == nullptr || len < sizeof(BxpmonMsgCommon) + 1)
    return E_INVAL;
  BxpmonMsgCommon hdr;
  memcpy(&hdr, dataP, sizeof hdr);
  if (ncP != nullptr && ncP->otherByteOrder)
    cnvBxpmonMsgCommon(&hdr);
  memcpy(dataP, &hdr, sizeof hdr);
  if (hdr.kind != kBxpmonKindText || hdr.textLen == 0 || hdr.textLen > len - sizeof hdr)
    return E_INVAL;
  return E_OK;
}

size_t rpc_bxpmonMsgRequest::textLen() const
{
  BxpmonMsgCommon hdr;
  memcpy(&hdr, dataP, sizeof hdr);
  return strnlen(text(), hdr.textLen - 1);  // the length counts the NUL
}

Errno bxpmmon_RPC_Init()
{
  return qxcRegisterService(BxpmonService, BxpmonVersion, 1, kBxpmonTable);
}

Errno bxpmonSendRequest(ClusterConfiguration *ccP, NodeAddr *dests, int n, const char *line, EEReply *replyP)
{
  // No node is asked without quorum; the caller learns why.
  if (!bxpmonHaveQuorum(ccP))
    return bxpmon_quorumLossResponse(line, replyP) != E_OK ? E_NOMEM : Errno(E_QUORUM_NOT_REACHED);
  auto *recsP = static_cast<QxcReply *>(calloc(static_cast<size_t>(n), sizeof(QxcReply)));
  auto *roundP = static_cast<int *>(malloc(sizeof(int) * static_cast<size_t>(n)));
  if (recsP == nullptr || roundP == nullptr || !sendRounds(ccP, dests, n, line, recsP, roundP))
  {
    free(roundP);
    free(recsP);
    return E_NOMEM;
  }
  free(roundP);
  Errno err = E_OK;
  for (int i = 0; i < n && err == E_OK; i++)
    err = appendOne(ccP, dests[i], &recsP[i], line, replyP);
  qxcFreeReplyData(n, recsP);
  free(recsP);
  return err != E_OK ? E_NOMEM : E_OK;
}

Errno bxpmonMsgHandler(RpcContext *rctxP, char *dataP)
{
  char *ownedP = nullptr;
  const char *replyText = kUnknownMsg;
  if (rctxP->msgP->msg_type == bxpmonMsgRequest)
  {
    rpc_bxpmonMsgRequest req(dataP, rctxP->msgP->msg_len);
    replyText = kInvalid;
    if (req.cnvmsg(rctxP->ncP) == E_OK)
    {
      // The line is copied so that it surely ends within the message.
      char *lineP = strndup(req.text(), req.textLen());
      replyText = lineP != nullptr ? runRequest(lineP, &ownedP) : kMallocFailure;
      free(lineP);
    }
  }
  const size_t textLen = strlen(replyText);
  BxpmonMsgCommon hdr = textHeader(textLen);
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof hdr), &hdr, static_cast<int>(textLen + 1), replyText,
                 QXC_PL_END);
  free(ownedP);
  return E_OK;
}
