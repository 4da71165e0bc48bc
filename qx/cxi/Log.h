// The host's log (its standard error, redirected by the launcher).
#ifndef QX_CXI_LOG_H
#define QX_CXI_LOG_H

namespace cxi {

void hostLog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace cxi

#endif
