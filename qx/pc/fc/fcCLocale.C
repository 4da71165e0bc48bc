#include "qx/pc/fc/fcCLocale.h"

#include <stdarg.h>
#include <stdio.h>

#include "qx/pc/fc/fcAssert.h"

locale_t fcCLocale()
{
  static const locale_t c = [] {
    locale_t l = newlocale(LC_ALL_MASK, "C", nullptr);
    if (l == nullptr)
      fcAssert::fcAssertFail(__FILE__, __LINE__);
    return l;
  }();
  return c;
}

int fcSnprintfC(char *buf, size_t size, const char *format, ...)
{
  locale_t old = uselocale(fcCLocale());
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, size, format, ap);
  va_end(ap);
  uselocale(old);
  return n;
}
