// The node's trace facility: a reader thread takes the records that the
// daemon and the tools write to the FIFO "/dev/trace0" into a ring, which
// the admin request "trace" hands out.  When the ring is full the oldest
// records are dropped and counted.
#ifndef QX_CXI_TRACEREADER_H
#define QX_CXI_TRACEREADER_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace cxi {

class TraceRing
{
 public:
  explicit TraceRing(size_t capacityBytes) : capacity(capacityBytes) {}

  // Bytes as read from the FIFO.  Writers write whole records, and a read
  // that drains the FIFO ends at a record boundary; a header that cannot
  // start a record makes the rest of the read unusable.
  void feed(const unsigned char *data, size_t len);
  // Records with sequence numbers from `from` on, one line each ("SEQ HEX"),
  // after a line "first F next N dropped D bad B"; stops before the body
  // would pass `maxBytes`.  N is where the next request should start.
  std::string dump(uint64_t from, size_t maxBytes) const;
  void clear();
  // One whole record from kernel code; refused when it does not frame.
  bool record(const unsigned char *rec, size_t len);

 private:
  void push(const unsigned char *rec, size_t len);

  size_t capacity;
  mutable std::mutex lock;
  std::vector<unsigned char> partial;  // the start of a record not yet whole
  std::deque<std::pair<uint64_t, std::vector<unsigned char>>> records;
  size_t bytes = 0;
  uint64_t nextSeq = 0;
  uint64_t dropped = 0;  // records pushed out of the full ring
  uint64_t bad = 0;      // reads that did not frame as records
};

// Starts the reader on `path` (a FIFO); false when there is none.
bool traceReaderStart(const std::string &path);
// How often the module asked for the trace to be flushed.
extern std::atomic<int> traceFlushes;
TraceRing &traceRing();

}  // namespace cxi

#endif
