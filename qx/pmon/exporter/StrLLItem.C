#include "qx/pmon/exporter/StrLLItem.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/classes/basic/logAssert.h"

StrLLItem::~StrLLItem()
{
  free(str);
  if (prevP != nullptr)
    prevP->nextP = nextP;
  if (nextP != nullptr)
    nextP->prevP = prevP;
}

StrLLItem *StrLLItem::strdup(const char *text)
{
  char *copyP = ::strdup(text);
  if (copyP == nullptr)
    return nullptr;
  auto *itemP = new (std::nothrow) StrLLItem;
  if (itemP == nullptr)
  {
    free(copyP);
    return nullptr;
  }
  itemP->str = copyP;
  return itemP;
}

void StrLLItem::destroyList(StrLLItem *firstP)
{
  if (firstP == nullptr)
    return;
  while (firstP->nextP != nullptr)
    delete firstP->nextP;
  delete firstP;
}

void StrLLItem::append(StrLLItem *itemP)
{
  LOGASSERT_TEXT(nextP == nullptr, "this->nextP == __null");
  nextP = itemP;
  itemP->prevP = this;
}

void StrLLItem::copyBuf(char *buf, size_t len) const
{
  if (len == 0)
    return;
  const char *s = str != nullptr ? str : "";
  size_t n = strnlen(s, len - 1);
  memcpy(buf, s, n);
  buf[n] = '\0';
}

StrLLItem *StrLLItem::getStats(int *countP, size_t *bytesP)
{
  int count = 0;
  size_t bytes = 0;
  StrLLItem *p = this;
  StrLLItem *lastP = this;
  for (; p != nullptr; p = p->nextP)
  {
    count++;
    bytes += (p->str != nullptr ? strlen(p->str) : 0) + 1;
    lastP = p;
  }
  *countP = count;
  *bytesP = bytes;
  return lastP;
}

StrLLItem *StrLLItem::last()
{
  StrLLItem *p = this;
  while (p->nextP != nullptr)
    p = p->nextP;
  return p;
}
