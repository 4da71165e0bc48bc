// The decoder and encoder of the panic report and the panic notice.
#include "qx/cfgmgr/sgmgr/SgmPanicRecords.h"

#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/dmapi/shared/dmConvert.h"

namespace {

const uint32_t TokenSize = sizeof(dmSidTokVer);
const uint32_t FixedSize = sizeof(SgmPanicHead);

}  // namespace

Errno decodePanicRecord(const char *dataP, uint32_t len, bool swap, SgmPanicRec *outP)
{
  if (dataP == nullptr)
    return E_INVAL;
  // The decoder only reads the received bytes.
  if (len < FixedSize)
    return E_INVAL;
  SgmPanicHead h;
  memcpy(&h, dataP, sizeof h);
  if (swap)
  {
    h.word = ByteSwap32(h.word);
    h.nTokens = ByteSwap32(h.nTokens);
  }
  if (h.nTokens > SgmMaxPanicTokens || (len - FixedSize) / TokenSize < h.nTokens)
    return E_INVAL;
  outP->uid = h.uid;
  outP->word = h.word;
  outP->nTokens = h.nTokens;
  outP->tokensP = dataP + FixedSize;
  outP->swap = swap;
  return E_OK;
}

dmSidTokVer sgmPanicToken(const SgmPanicRec &r, uint32_t i)
{
  dmSidTokVer t;
  memcpy(&t, r.tokensP + static_cast<size_t>(i) * TokenSize, sizeof t);
  if (r.swap)
    dmConvert(t);
  return t;
}

uint32_t sgmPanicRecordSize(uint32_t nTokens)
{
  return FixedSize + TokenSize * nTokens;
}

uint32_t encodePanicRecord(char *bufP, const DiskUID &uid, uint32_t word, uint32_t nTokens, const dmSidTokVer *tokensP)
{
  const SgmPanicHead h{uid, word, nTokens};
  memcpy(bufP, &h, sizeof h);
  if (nTokens > 0)
    memcpy(bufP + FixedSize, tokensP, static_cast<size_t>(nTokens) * TokenSize);
  return sgmPanicRecordSize(nTokens);
}
