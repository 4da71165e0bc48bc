// The lines of one reply being built: a chain of StrLLItems with their
// count and bytes, ready to be queued for a client as one unit.
#ifndef QX_PMON_EXPORTER_EEREPLY_H
#define QX_PMON_EXPORTER_EEREPLY_H

#include <stddef.h>

#include "qx/classes/basic/Errno.h"
#include "qx/pmon/exporter/StrLLItem.h"

class EEReply
{
 public:
  // Longer text is cut; room for the begin line echoing a request line of
  // 1023 characters.
  static constexpr size_t kMaxLine = 1100;

  EEReply() = default;
  ~EEReply() { clear(); }
  EEReply(const EEReply &) = delete;
  EEReply &operator=(const EEReply &) = delete;

  // Appends one line (printf rules, cut to kMaxLine characters); E_NOMEM
  // leaves the reply unchanged.
  [[nodiscard]] Errno add(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  // Appends the lines of `other`, which is left empty.
  void take(EEReply *otherP);
  void clear();

  // Hands the chain over (the reply is empty afterwards).
  StrLLItem *release();
  StrLLItem *first() const { return firstP; }
  StrLLItem *last() const { return lastP; }
  int lines() const { return nLines; }
  size_t bytes() const { return nBytes; }

 private:
  StrLLItem *firstP = nullptr;
  StrLLItem *lastP = nullptr;
  int nLines = 0;
  size_t nBytes = 0;
};

#endif
