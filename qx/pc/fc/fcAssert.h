// The foundation's assertion stop: reports the source position on standard
// error, flushes every output stream and aborts.
#ifndef QX_PC_FC_FCASSERT_H
#define QX_PC_FC_FCASSERT_H

class fcAssert
{
 public:
  [[noreturn]] static void fcAssertFail(const char *file, int line);
};

#endif
