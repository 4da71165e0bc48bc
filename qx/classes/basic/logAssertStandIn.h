// STAND-IN until the error log exists: the end of a failed consistency
// check.  The real logAssertFailed writes an error-log entry and a traceback
// before it aborts; this one prints the expression and aborts.  Callers use
// the macros, so replacing this file changes no call site.
#ifndef QX_CLASSES_BASIC_LOGASSERTSTANDIN_H
#define QX_CLASSES_BASIC_LOGASSERTSTANDIN_H

[[noreturn]] void logAssertFailed(unsigned flags, const char *file, unsigned line,
                                  int retCode, int reasonCode, unsigned tag,
                                  const char *detail, const char *expression);

// Fails with the expression text and up to two values.
#define LOGASSERT_RC(expr, retCode, reasonCode)                                \
  do {                                                                         \
    if (!(expr))                                                               \
      logAssertFailed(2, __FILE__, __LINE__, (int)(retCode), (int)(reasonCode), \
                      0, nullptr, #expr);                                      \
  } while (0)

#define LOGASSERT(expr) LOGASSERT_RC(expr, 0, 0)

// Fails with the given text where the report's wording is not the code's.
#define LOGASSERT_TEXT(expr, text)                                             \
  do {                                                                         \
    if (!(expr))                                                               \
      logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr, text);          \
  } while (0)

#endif
