// STAND-IN for the assertion report (logAssertFailed), which is not built
// yet.  KASSERT(e) reports the expression text as written; KASSERT_TEXT(e, t)
// reports the given text where the report's wording differs from the code.
// A failed check prints one line to stderr and aborts the process.
//
// The header only declares the report function, so code built into the
// kernel module may use these macros; the module supplies its own report.
// When logAssertFailed exists, these macros call it instead and this pair of
// files goes away.
#ifndef QX_CLASSES_BASIC_ASSERTSTANDIN_H
#define QX_CLASSES_BASIC_ASSERTSTANDIN_H

[[noreturn]] void logAssertFailedStandIn(const char *file, int line,
                                         const char *exprText);

#define KASSERT_TEXT(e, text) \
  ((e) ? (void)0 : logAssertFailedStandIn(__FILE__, __LINE__, text))
#define KASSERT(e) KASSERT_TEXT(e, #e)

#endif
