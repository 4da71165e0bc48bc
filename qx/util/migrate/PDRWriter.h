// The writers and readers of decision records (WorkRecords.h): the
// abstract pair, and the in-memory lists of -d 0x08.
#ifndef QX_UTIL_MIGRATE_PDRWRITER_H
#define QX_UTIL_MIGRATE_PDRWRITER_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <vector>

#include "qx/util/migrate/Laundry.h"
#include "qx/util/migrate/WorkRecords.h"

class PDRWriter : public virtual Cleanable
{
 public:
  ~PDRWriter() override {}
  // 0, or negative after an error.
  virtual int write(const PdrRecord &) { return -1; }
  virtual void close() = 0;
  uint64_t written() const { return recordsWritten.load(); }

 protected:
  // Several evaluation threads write through one writer.
  std::atomic<uint64_t> recordsWritten{0};
};

class PDRReader : public virtual Cleanable
{
 public:
  ~PDRReader() override {}
  // 0, 42 at the end, or an error code.
  virtual int read(PdrRecord &) { return -1; }

  uint64_t recordsRead = 0;
  // Counted by the execution (under its context's mutex).
  uint64_t recordsFailed = 0;
};

using PdrList = std::vector<PdrRecord>;

class PDRWriterVM : public PDRWriter
{
 public:
  // locked: several threads write (-m above 1).
  PDRWriterVM(PdrList &list, bool locked);
  ~PDRWriterVM() override;
  const char *type() const override { return "PDRWriterVM"; }
  int write(const PdrRecord &r) override;
  void close() override {}

 private:
  PdrList &list;
  bool locked;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
};

class PDRReaderVM : public PDRReader
{
 public:
  explicit PDRReaderVM(const PdrList &list) : list(list) {}
  const char *type() const override { return "PDRReaderVM"; }
  int read(PdrRecord &r) override;

 private:
  const PdrList &list;
  size_t cursor = 0;
};

// Stable ordering of an in-memory weighted list: greater weight first,
// equal weights by ascending inode.
void sortPdrList(PdrList &list);

#endif
