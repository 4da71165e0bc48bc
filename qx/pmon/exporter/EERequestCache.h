// The receiving end of one monitor connection: bytes arrive in pieces,
// requests are lines.  Each newline ends a request; the start of a line
// whose newline has not come yet is kept, at most kMaxCached bytes of it
// (a longer fragment is dropped, and what follows its loss runs as a line
// of its own once its newline arrives).
#ifndef QX_PMON_EXPORTER_EEREQUESTCACHE_H
#define QX_PMON_EXPORTER_EEREQUESTCACHE_H

#include <stddef.h>

class EERequestCache
{
 public:
  static constexpr size_t kBufLen = 1024;   // one receive, cached part included
  static constexpr size_t kMaxCached = 512;

  // Where the next receive goes, and how much room it has.
  char *receiveArea() { return buf + nCached; }
  size_t receiveRoom() const { return kBufLen - 1 - nCached; }
  // Scans `n` bytes just received into receiveArea(): runs lineFn(arg,
  // line) for every completed line, without its newline, in order.
  void received(size_t n, void (*lineFn)(void *arg, char *line), void *arg);
  void clear() { nCached = 0; }
  size_t cached() const { return nCached; }

 private:
  char buf[kBufLen];
  size_t nCached = 0;
};

#endif
