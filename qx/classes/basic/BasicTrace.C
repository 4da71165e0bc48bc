#include "qx/classes/basic/BasicTrace.h"

BasicTraceCalls basicTraceCalls;

void basicTraceWords(unsigned int hookId, int nWords, int pos, ...)
{
  if (basicTraceCalls.words == nullptr)
    return;
  va_list ap;
  va_start(ap, pos);
  basicTraceCalls.words(hookId, nWords, pos, ap);
  va_end(ap);
}

void basicTraceText(unsigned int hookId, const char *fmt, ...)
{
  if (basicTraceCalls.text == nullptr)
    return;
  va_list ap;
  va_start(ap, fmt);
  basicTraceCalls.text(hookId, fmt, ap);
  va_end(ap);
}
