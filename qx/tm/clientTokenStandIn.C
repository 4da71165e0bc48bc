// STAND-INS for the token client's operations (see ClientToken.h).  On a
// single node no lock object ever holds a token, so none of the calls that
// would send a token message is reached; reaching one is a fatal error.
// Compaction keeps no client state and expansion restores none.
#include "qx/classes/basic/logAssert.h"
#include "qx/tm/ClientToken.h"

Errno ClientToken::ctAcquire(CacheObj *, int, int *, int, void *)
{
  LOGASSERT_TEXT(false, "token client not built: ClientToken::ctAcquire");
}

Errno ClientToken::ctReleaseTokens(CacheObj *)
{
  LOGASSERT_TEXT(false, "token client not built: ClientToken::ctReleaseTokens");
}

uint16_t ClientToken::ctCompact()
{
  return 0;
}

void ClientToken::ctExpand(uint16_t)
{
}

Errno ClientRangeToken::crtAcquire(CacheObj *, int, ByteRange)
{
  LOGASSERT_TEXT(false, "token client not built: ClientRangeToken::crtAcquire");
}

uint16_t ClientRangeToken::crtCompact(int)
{
  return 0;
}

Errno ClientRangeToken::crtExpand(CacheObj *, uint16_t)
{
  return E_OK;
}
