// STAND-INS for the byte-range token client's calls (see ClientToken.h).
// On a single node no range token is ever held, so the acquire that would
// send a token message is never reached; reaching it is a fatal error.
// Compaction keeps no range state and expansion restores none.
#include "qx/classes/basic/logAssert.h"
#include "qx/tm/ClientToken.h"

Errno ClientRangeToken::crtAcquire(CacheObj *, int, ByteRange)
{
  LOGASSERT_TEXT(false, "range token client not built: ClientRangeToken::crtAcquire");
}

uint16_t ClientRangeToken::crtCompact(int)
{
  return 0;
}

Errno ClientRangeToken::crtExpand(CacheObj *, uint16_t)
{
  return E_OK;
}
