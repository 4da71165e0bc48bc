// The lines waiting to be sent to one monitor client, with the losses not
// yet reported to it.  Bounded: a chain that does not fit is dropped whole
// and counted, and the client is told by a "bufferoverflow" line; lines
// that could not be made for lack of memory are told by "mallocfailure"
// lines.  Those exception lines overtake the queued lines.  Not locked:
// the owning exporter's mutex guards it.
#ifndef QX_PMON_EXPORTER_EECOLLLIST_H
#define QX_PMON_EXPORTER_EECOLLLIST_H

#include <stddef.h>
#include <stdint.h>

#include "qx/pmon/exporter/StrLLItem.h"

class EECollList
{
 public:
  // The bounds of one client's queue: 128 MiB and 2 Mi lines, less one.
  static constexpr size_t kMaxBytes = 134217727;
  static constexpr int kMaxLines = 2097151;

  EECollList(size_t maxBytes = kMaxBytes, int maxLines = kMaxLines);
  ~EECollList();
  EECollList(const EECollList &) = delete;
  EECollList &operator=(const EECollList &) = delete;

  // Queues the chain firstP..lastP of `lines` lines and `bytes` bytes (text
  // lengths plus one), or destroys it and counts an overflow when it does
  // not fit.  True when queued.
  bool append(StrLLItem *firstP, StrLLItem *lastP, int lines, size_t bytes);
  void noteMallocFailure();
  // The next line to send into buf: a pending exception line, else the
  // first queued line.  When the line does not fit in buf, a new buffer of
  // its size is returned, which the caller frees.  Null when nothing waits.
  char *take(char *buf, size_t bufLen);
  bool hasWork() const { return pendingMalloc != 0 || pendingOverflow != 0 || head.next() != nullptr; }
  // Drops every queued line (the pending exception counts stay).
  void clear();

  size_t bytes() const { return nBytes; }
  int lines() const { return nLines; }
  uint32_t overflowsPending() const { return pendingOverflow; }
  uint32_t overflowsTotal() const { return totalOverflow; }
  uint32_t mallocPending() const { return pendingMalloc; }
  uint32_t mallocTotal() const { return totalMalloc; }
  uint32_t linesQueued() const { return queuedSinceCreation; }

 private:
  size_t maxBytes;
  int maxLines;
  StrLLItem head;
  StrLLItem *tailP = &head;
  size_t nBytes = 0;
  int nLines = 0;
  uint32_t pendingOverflow = 0;
  uint32_t totalOverflow = 0;
  uint32_t pendingMalloc = 0;
  uint32_t totalMalloc = 0;
  uint32_t queuedSinceCreation = 0;
};

#endif
