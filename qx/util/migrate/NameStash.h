// The in-memory name database of -d 0x08: `StowNamesMTDR` hands every
// directory and file entry of the walk to a `pcStashWriterMap`; after the
// sort, a `pcStashReaderMap` replays the files and rebuilds directory
// paths.
#ifndef QX_UTIL_MIGRATE_NAMESTASH_H
#define QX_UTIL_MIGRATE_NAMESTASH_H

#include "qx/util/migrate/Inode2Name.h"
#include "qx/util/migrate/MTDR.h"

class Inode2NameDBWriter : public virtual Cleanable
{
 public:
  struct Result
  {
    int code = 0;
  };
  virtual Result putDir(const uint32_t &inode, const uint32_t &gen, const char *name, const uint32_t &parentInode,
                        const uint32_t &parentGen) = 0;
  virtual Result putFile(const uint32_t &inode, const uint32_t &gen, const char *name, const uint32_t &dirInode,
                         const uint32_t &dirGen, uint16_t entryType) = 0;
  virtual int entryCount() { return -1; }
  virtual Result sortEntries() { return Result{-1}; }
  virtual Result releaseFiles() { return Result{-1}; }
  virtual Result releaseAll() = 0;
  virtual const char *errorText() = 0;
  virtual void finish() {}
};

class pcStashWriterMap : public Inode2NameDBWriter
{
 public:
  explicit pcStashWriterMap(bool locking) : locking(locking) {}
  const char *type() const override { return "pcStashWriterMap"; }
  Result putDir(const uint32_t &, const uint32_t &, const char *, const uint32_t &, const uint32_t &) override
  {
    return Result{-1};
  }
  Result putFile(const uint32_t &, const uint32_t &, const char *, const uint32_t &, const uint32_t &,
                 uint16_t) override
  {
    return Result{-1};
  }
  Result releaseAll() override { return Result{0}; }
  const char *errorText() override { return "pcStashWriterMap has no errors defined."; }

 private:
  bool locking;
};

class pcStashReaderMap : public Inode2NameDBReader
{
 public:
  explicit pcStashReaderMap(pcStashWriterMap &writer) : writer(writer) {}
  const char *type() const override { return "pcStashReaderMap"; }
  const char *errorText() override { return "pcStashReaderMap has no errors defined."; }
  int rewind(int, int) override { return 38; }
  int next(uint32_t &, uint32_t &, uint32_t &, uint32_t &, std::string *, uint16_t *) override { return 38; }
  int nextWithPath(uint32_t &, uint32_t &, uint32_t &, uint32_t &, std::string *, std::string *, uint16_t *) override
  {
    return 38;
  }

 private:
  pcStashWriterMap &writer;
};

class StowNamesMTDR : public SimpleMTDR
{
 public:
  StowNamesMTDR(const char *root, Inode2NameDBWriter *writer) : SimpleMTDR(root), writer(writer) {}
  const char *type() const override { return "StowNamesMTDR"; }
  void finish() override
  {
    if (writer != nullptr)
      writer->finish();
  }

 private:
  Inode2NameDBWriter *writer;
};

#endif
