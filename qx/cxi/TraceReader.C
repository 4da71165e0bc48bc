#include "qx/cxi/TraceReader.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qx/cxi/Log.h"
#include "qx/cxi/traceRecord.h"

namespace cxi {

namespace {

constexpr size_t kRingBytes = 4 << 20;
constexpr int kPipeBytes = 1 << 20;

int fifoFd = -1;
size_t readSize = 65536;

void *readerMain(void *)
{
  std::vector<unsigned char> buf(readSize);
  for (;;)
  {
    ssize_t n = read(fifoFd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
    {
      hostLog("trace reader: read: %s", n == 0 ? "end of file" : strerror(errno));
      return nullptr;
    }
    traceRing().feed(buf.data(), static_cast<size_t>(n));
  }
}

}  // namespace

void TraceRing::feed(const unsigned char *data, size_t len)
{
  std::lock_guard<std::mutex> g(lock);
  partial.insert(partial.end(), data, data + len);
  size_t at = 0;
  while (partial.size() - at >= TRC_HDR_LEN)
  {
    TraceRecHdr h;
    memcpy(&h, &partial[at], sizeof(h));
    unsigned recLen = traceRecLength(h);
    if (recLen == 0)
    {
      bad++;
      partial.clear();
      return;
    }
    if (partial.size() - at < recLen)
      break;
    push(&partial[at], recLen);
    at += recLen;
  }
  partial.erase(partial.begin(), partial.begin() + static_cast<ptrdiff_t>(at));
  // A read that drained the FIFO never leaves more than one record's start.
  if (partial.size() > TRC_MAX_RECLEN)
  {
    bad++;
    partial.clear();
  }
}

void TraceRing::push(const unsigned char *rec, size_t len)
{
  records.emplace_back(nextSeq++, std::vector<unsigned char>(rec, rec + len));
  bytes += len;
  while (bytes > capacity && !records.empty())
  {
    bytes -= records.front().second.size();
    records.pop_front();
    dropped++;
  }
}

std::string TraceRing::dump(uint64_t from, size_t maxBytes) const
{
  static const char hex[] = "0123456789abcdef";
  std::lock_guard<std::mutex> g(lock);
  std::string body;
  uint64_t next = nextSeq;
  for (const auto &[seq, rec] : records)
  {
    if (seq < from)
      continue;
    std::string line = std::to_string(seq) + " ";
    for (unsigned char c : rec)
    {
      line += hex[c >> 4];
      line += hex[c & 15];
    }
    line += "\n";
    if (body.size() + line.size() > maxBytes)
    {
      next = seq;
      break;
    }
    body += line;
  }
  uint64_t first = records.empty() ? nextSeq : records.front().first;
  return "first " + std::to_string(first) + " next " + std::to_string(next) + " dropped " +
         std::to_string(dropped) + " bad " + std::to_string(bad) + "\n" + body;
}

void TraceRing::clear()
{
  std::lock_guard<std::mutex> g(lock);
  records.clear();
  bytes = 0;
}

bool TraceRing::record(const unsigned char *rec, size_t len)
{
  if (len < TRC_HDR_LEN || len > TRC_MAX_RECLEN)
    return false;
  TraceRecHdr h;
  memcpy(&h, rec, sizeof(h));
  if (traceRecLength(h) != len)
    return false;
  std::lock_guard<std::mutex> g(lock);
  push(rec, len);
  return true;
}

TraceRing &traceRing()
{
  static TraceRing *r = new TraceRing(kRingBytes);
  return *r;
}

bool traceReaderStart(const std::string &path)
{
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
  {
    hostLog("no trace FIFO at %s: trace records are not kept", path.c_str());
    return false;
  }
  // Read and write: the FIFO then never reports end of file when the last
  // writer goes, and the open does not wait for one.
  fifoFd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fifoFd < 0)
  {
    hostLog("cannot open %s: %s", path.c_str(), strerror(errno));
    return false;
  }
  // Room for bursts; every read takes all that is there, so reads end at
  // record boundaries.
  int size = fcntl(fifoFd, F_SETPIPE_SZ, kPipeBytes);
  if (size < 0)
    size = fcntl(fifoFd, F_GETPIPE_SZ);
  if (size > 0)
    readSize = static_cast<size_t>(size);
  pthread_t t;
  if (pthread_create(&t, nullptr, readerMain, nullptr) != 0)
    return false;
  pthread_detach(t);
  return true;
}

}  // namespace cxi

extern "C" void cxiTraceRecord(const void *rec, unsigned len)
{
  cxi::traceRing().record(static_cast<const unsigned char *>(rec), len);
}

namespace cxi {
std::atomic<int> traceFlushes{0};
}

extern "C" void trc_fsync(void)
{
  // Records go straight into the ring: nothing is buffered on the way.
  // Counted, so that the admin status shows when the module asked.
  cxi::traceFlushes++;
}
