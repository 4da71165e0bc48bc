#include "qx/pmon/exporter/EEReply.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

Errno EEReply::add(const char *fmt, ...)
{
  char buf[kMaxLine + 1];
  va_list ap;
  va_start(ap, fmt);
  (void)vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  StrLLItem *itemP = StrLLItem::strdup(buf);
  if (itemP == nullptr)
    return E_NOMEM;
  if (lastP == nullptr)
    firstP = itemP;
  else
    lastP->append(itemP);
  lastP = itemP;
  nLines++;
  nBytes += strlen(buf) + 1;
  return E_OK;
}

void EEReply::take(EEReply *otherP)
{
  if (otherP->firstP == nullptr)
    return;
  if (lastP == nullptr)
    firstP = otherP->firstP;
  else
    lastP->append(otherP->firstP);
  lastP = otherP->lastP;
  nLines += otherP->nLines;
  nBytes += otherP->nBytes;
  (void)otherP->release();
}

void EEReply::clear()
{
  StrLLItem::destroyList(firstP);
  (void)release();
}

StrLLItem *EEReply::release()
{
  StrLLItem *p = firstP;
  firstP = lastP = nullptr;
  nLines = 0;
  nBytes = 0;
  return p;
}
