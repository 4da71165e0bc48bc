// The in-memory name database of -d 0x08: `StowNamesMTDR` hands every
// directory and file entry of the walk to a `pcStashWriterMap`; after the
// sort, a `pcStashReaderMap` replays the files and rebuilds directory
// paths from the directories' parents and names.
#ifndef QX_UTIL_MIGRATE_NAMESTASH_H
#define QX_UTIL_MIGRATE_NAMESTASH_H

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "qx/util/migrate/Inode2Name.h"
#include "qx/util/migrate/MTDR.h"

class Inode2NameDBWriter : public virtual Cleanable
{
 public:
  // 0 success, -1 not supported.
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
  struct DirEntry
  {
    uint32_t parentInode = 0;
    uint32_t parentGen = 0;
    std::string name;
  };
  struct FileEntry
  {
    uint32_t inode = 0;
    uint32_t gen = 0;
    uint32_t dirInode = 0;
    uint32_t dirGen = 0;
    uint16_t entryType = 0;
    std::string name;
  };

  // locking: the walk has several threads.
  explicit pcStashWriterMap(bool locking);
  ~pcStashWriterMap() override;
  const char *type() const override { return "pcStashWriterMap"; }
  static void classInit() {}
  void dump(FILE *out);

  Result putDir(const uint32_t &inode, const uint32_t &gen, const char *name, const uint32_t &parentInode,
                const uint32_t &parentGen) override;
  Result putFile(const uint32_t &inode, const uint32_t &gen, const char *name, const uint32_t &dirInode,
                 const uint32_t &dirGen, uint16_t entryType) override;
  int entryCount() override { return fileCount; }
  // By inode, then directory inode, then name; equal entries keep their
  // order.
  Result sortEntries() override;
  Result releaseFiles() override;
  Result releaseAll() override;
  const char *errorText() override { return "pcStashWriterMap has no errors defined."; }

  const std::map<uint32_t, DirEntry> &directories() const { return dirMap; }
  const std::vector<FileEntry> &fileList() const { return files; }

 private:
  void lock();
  void unlock();

  std::map<uint32_t, DirEntry> dirMap;
  std::vector<FileEntry> files;
  int fileCount = 0;
  bool locking;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
};

class pcStashReaderMap : public Inode2NameDBReader
{
 public:
  // Shares the writer's map and list: the writer outlives the reader.
  explicit pcStashReaderMap(pcStashWriterMap &writer) : writer(writer) {}
  ~pcStashReaderMap() override;
  const char *type() const override { return "pcStashReaderMap"; }

  // The full path of a directory, cached: its parent's path, "/" and its
  // name; a chain that reaches a directory not in the map begins with "?".
  int dirPathname(uint32_t dirInode, uint32_t dirGen, std::string &out) override;
  int parentOf(uint32_t dirInode, uint32_t dirGen, uint32_t &parentInode, uint32_t &parentGen,
               std::string &name) override;
  const char *errorText() override { return "pcStashReaderMap has no errors defined."; }
  int rewind(int a, int b) override;
  int next(uint32_t &inode, uint32_t &gen, uint32_t &dirInode, uint32_t &dirGen, std::string *name,
           uint16_t *entryType) override;
  int nextWithPath(uint32_t &inode, uint32_t &gen, uint32_t &dirInode, uint32_t &dirGen, std::string *name,
                   std::string *dirPath, uint16_t *entryType) override;
  long entryCount() override { return static_cast<long>(writer.fileList().size()); }

 private:
  int pathOf(uint32_t dirInode, uint32_t dirGen, std::string &out, int depth);

  pcStashWriterMap &writer;
  size_t cursor = 0;
  // The execution threads look paths up together.
  pthread_mutex_t cacheLock = PTHREAD_MUTEX_INITIALIZER;
  std::map<uint32_t, std::string> pathCache;
};

class StowNamesMTDR : public SimpleMTDR
{
 public:
  StowNamesMTDR(const char *root, Inode2NameDBWriter *writer) : SimpleMTDR(root), writer(writer) {}
  const char *type() const override { return "StowNamesMTDR"; }
  // Enters the root with its path as name and no parent.
  void setRootInode(uint32_t inode, uint32_t gen) override;
  void visit(uint32_t inode, uint32_t gen, uint16_t entryType, const char *name, uint32_t dirInode, uint32_t dirGen,
             const char *dirPath, ScanContext &ctx) override;
  void finish() override
  {
    if (writer != nullptr)
      writer->finish();
  }

 private:
  Inode2NameDBWriter *writer;
};

#endif
