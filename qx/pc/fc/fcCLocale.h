// The C locale, for the number conversions and formats of the foundation:
// the daemon sets its locale from the environment for its messages, and a
// decimal comma there must not leak into SQL numbers.
#ifndef QX_PC_FC_FCCLOCALE_H
#define QX_PC_FC_FCCLOCALE_H

#include <locale.h>
#include <stddef.h>

// The process's one "C" locale object, made on first use.
locale_t fcCLocale();

// snprintf under the C locale, whatever the calling thread's locale is.
int fcSnprintfC(char *buf, size_t size, const char *format, ...)
  __attribute__((format(printf, 3, 4)));

#endif
