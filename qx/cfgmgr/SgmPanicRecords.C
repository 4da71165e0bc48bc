// The decoder and encoder of the panic report and the panic notice.
#include "qx/cfgmgr/SgmPanicRecords.h"

#include <string.h>

#include "qx/cfgmgr/RecordCursor.h"
#include "qx/dmapi/dmConvert.h"

namespace {

const uint32_t TokenSize = sizeof(dmSidTokVer);
const uint32_t FixedSize = sizeof(DiskUID) + 8;

}  // namespace

Errno decodePanicRecord(const char *dataP, uint32_t len, bool swap, SgmPanicRec *outP)
{
  if (dataP == nullptr)
    return E_INVAL;
  // The decoder only reads the received bytes.
  RecordCursor c(const_cast<char *>(dataP), len, swap);
  char *uidP = nullptr;
  if (!c.bytes(sizeof(DiskUID), &uidP) || !c.u32(&outP->word) || !c.u32(&outP->nTokens))
    return E_INVAL;
  if (outP->nTokens > SgmMaxPanicTokens || c.left() / TokenSize < outP->nTokens)
    return E_INVAL;
  memcpy(&outP->uid, uidP, sizeof outP->uid);
  outP->tokensP = c.at();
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
  memcpy(bufP, &uid, sizeof uid);
  memcpy(bufP + sizeof uid, &word, 4);
  memcpy(bufP + sizeof uid + 4, &nTokens, 4);
  if (nTokens > 0)
    memcpy(bufP + FixedSize, tokensP, static_cast<size_t>(nTokens) * TokenSize);
  return sgmPanicRecordSize(nTokens);
}
