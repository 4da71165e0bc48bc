// The revoke a token client sends the holders of a copyset (see
// HolderRevoke.h).
#include "qx/tm/client/HolderRevoke.h"

#include "qx/tm/TokenClass.h"
#include "qx/tm/tmMessage.h"

Errno runHolderRevoke(TokenClass *tcP, int type, HolderRevoke &kind, Errno noRoom)
{
  int n = kind.count();
  // Holders only: an entry without one is in the message but not sent to.
  int nDest = 0;
  for (int i = 0; i < n; i++)
    if (kind.holder(i) >= 0)
      nDest++;
  int len = kind.headLength() + static_cast<int>(sizeof(revokeEntry)) * n;
  Errno err = E_OK;
  Message m(tcP->tcClusterP, -1, nDest, len, nullptr, 0, &err);
  if (err != E_OK)
    return noRoom;
  kind.encodeHead(m.data());
  int d = 0;
  for (int i = 0; i < n; i++)
  {
    (void)revokeEntryEncode(kind.entry(i), m.data() + kind.headLength() + sizeof(revokeEntry) * static_cast<size_t>(i));
    if (kind.holder(i) >= 0)
      m.dests()[d++] = tcP->id2NodeAddr(static_cast<int16_t>(kind.holder(i)));
  }
  Errno sendRc = nDest > 0 ? m.SendRevoke(type) : E_OK;
  Errno rc = kind.afterSend(sendRc);
  if (rc != E_OK)
    return rc;
  d = 0;
  for (int i = 0; i < n; i++)
  {
    if (kind.holder(i) < 0)
      continue;
    if (!kind.takeAnswer(i, m.rpHdr[d++]))
      break;
  }
  return kind.result();
}
