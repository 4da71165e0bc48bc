// Failed consistency checks.  Every check in the daemon, the tools' shared
// classes and the kernel calls ends in logAssertFailed, which writes an
// error-log entry and a traceback and then aborts (the daemon's error log,
// qx/tasking/Logger.h, implements it).  The kernel module has its own
// logAssertFailed with the same arguments.
#ifndef QX_CLASSES_BASIC_LOGASSERT_H
#define QX_CLASSES_BASIC_LOGASSERT_H

// The C library's assertion report, which every logAssertFailed ends in;
// <assert.h> declares it only when assertions are compiled in, but a failed
// check ends the same way in every build.
extern "C" void __assert_fail(const char *assertion, const char *file, unsigned int line,
                              const char *function) noexcept __attribute__((__noreturn__));

// flags: 2 for assertions (a fresh tag, the dump banner); detail: null or a
// text from logAssertData.
[[noreturn]] void logAssertFailed(unsigned flags, const char *file, unsigned line,
                                  int retCode, int reasonCode, unsigned tag,
                                  const char *detail, const char *expression);

// Detail text for logAssertFailed, printf-style, cut to 451 characters; one
// static buffer, valid until the next call.
char *logAssertData(const char *format, ...) __attribute__((format(printf, 1, 2)));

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
