#include "qx/pmon/exporter/EECollList.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

const char kMallocFailureLine[] = "_event_ exception _type_ mallocfailure\n";
const char kOverflowLine[] = "_event_ exception _type_ bufferoverflow\n";

}  // namespace

EECollList::EECollList(size_t maxBytesA, int maxLinesA) : maxBytes(maxBytesA), maxLines(maxLinesA) {}

EECollList::~EECollList()
{
  clear();
}

bool EECollList::append(StrLLItem *firstP, StrLLItem *lastP, int lines, size_t bytes)
{
  if (firstP == nullptr)
    return true;
  if (lines < 0 || bytes > maxBytes - nBytes || lines > maxLines - nLines)
  {
    StrLLItem::destroyList(firstP);
    pendingOverflow++;
    totalOverflow++;
    return false;
  }
  tailP->append(firstP);
  tailP = lastP;
  nBytes += bytes;
  nLines += lines;
  queuedSinceCreation += static_cast<uint32_t>(lines);
  return true;
}

void EECollList::noteMallocFailure()
{
  pendingMalloc++;
  totalMalloc++;
}

char *EECollList::take(char *buf, size_t bufLen)
{
  const char *exception = nullptr;
  if (pendingMalloc != 0)
  {
    pendingMalloc--;
    exception = kMallocFailureLine;
  }
  else if (pendingOverflow != 0)
  {
    pendingOverflow--;
    exception = kOverflowLine;
  }
  if (exception != nullptr)
  {
    // Both lines are shorter than any buffer the senders use.
    (void)snprintf(buf, bufLen, "%s", exception);
    return buf;
  }
  StrLLItem *firstP = head.next();
  if (firstP == nullptr)
    return nullptr;
  const char *text = firstP->text() != nullptr ? firstP->text() : "";
  size_t need = strlen(text) + 1;
  char *outP = buf;
  if (need > bufLen)
  {
    outP = static_cast<char *>(malloc(need));
    if (outP == nullptr)
      return nullptr;  // left queued; the next try may find memory
  }
  memcpy(outP, text, need);
  nBytes -= need;
  nLines--;
  if (tailP == firstP)
    tailP = &head;
  delete firstP;  // unlinks it from the head
  return outP;
}

void EECollList::clear()
{
  if (head.next() != nullptr)
    StrLLItem::destroyList(head.next());
  tailP = &head;
  nBytes = 0;
  nLines = 0;
}
