// STAND-IN: see updateLoggerStandIn.h.
#include "qx/log/updateLoggerStandIn.h"

#include "qx/classes/basic/logAssert.h"
#include "qx/log/LogFile.h"

Errno UpdateLogger::LogWrapRtn(LogFile *lfP, int64_t, Buffer *bufP, unsigned helperMode)
{
  if (helperMode == 0)
  {
    LOGASSERT_TEXT(bufP == lfP->wrapbufP, "bufP == lfP->wrapbufP");
    return E_OK;
  }
  LOGASSERT_TEXT(bufP != lfP->wrapbufP, "bufP != lfP->wrapbufP");
  return E_INPROGRESS;
}
