// The multi-threaded directory readers: `MTDR` walks the name space below
// a root with a pool of threads that read directories by inode, and calls
// its `visit` for every entry; the subclasses decide what a visit does.
#ifndef QX_UTIL_MIGRATE_MTDR_H
#define QX_UTIL_MIGRATE_MTDR_H

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <string>

#include "qx/util/migrate/Laundry.h"

#include "qx/libkova/libkova.h"

// Entry types of directory entries.
constexpr uint16_t kEntryDirectory = 4;
constexpr uint16_t kEntryFile = 8;

class MTDR;

struct ScanContext
{
  pthread_t thread{};
  MTDR *walker = nullptr;
  kova_fssnap_handle_t *fsHandle = nullptr;
  kova_iscan_t *inodeScan = nullptr;
  int directories = 0;
  int visits = 0;
  int errors = 0;
};

class MTDR : public virtual Cleanable
{
 public:
  ~MTDR() override {}
  virtual int initResult() { return 0; }
  virtual const char *rootPath() = 0;
  virtual uint32_t rootInode(uint32_t &gen) = 0;
  virtual void setRootInode(uint32_t inode, uint32_t gen) = 0;
  virtual kova_fssnap_handle_t *openFileSystem() = 0;
  virtual void closeFileSystem(kova_fssnap_handle_t *h) = 0;
  virtual void visit(uint32_t inode, uint32_t gen, uint16_t entryType, const char *name, uint32_t dirInode,
                     uint32_t dirGen, const char *dirPath, ScanContext &ctx) = 0;
  virtual void finish() = 0;
  virtual int printSummary(FILE *out, const char *label, bool inodeScanForm);

  // The walk of the whole tree below the root: 0, or an error.
  int walk();

  // The attribute record of an inode from the context's inode scan: 0 with
  // *attrP set (the generation becomes the record's full one), or an error
  // (2: removed or reused since the walk).
  int readInodeAttributes(uint32_t inode, uint32_t &gen, const char *name, const char *dirPath, ScanContext &ctx,
                          const kova_iattr **attrP);
  // The attributes in the listing format; characters written.
  int formatInodeAttributes(char *buf, size_t size, ScanContext &ctx, const kova_iattr &attr);

  std::atomic<uint64_t> directories{0};
  std::atomic<uint64_t> files{0};
  std::atomic<uint64_t> others{0};
  std::atomic<uint64_t> skipped{0};

 protected:
  void countEntry(uint16_t entryType);
};

class SimpleMTDR : public MTDR
{
 public:
  explicit SimpleMTDR(const char *root) : root(root != nullptr ? root : "") {}
  const char *type() const override { return "SimpleMTDR"; }
  const char *rootPath() override { return root.c_str(); }
  uint32_t rootInode(uint32_t &gen) override
  {
    gen = rootGen;
    return rootIno;
  }
  void setRootInode(uint32_t inode, uint32_t gen) override
  {
    rootIno = inode;
    rootGen = gen;
  }
  kova_fssnap_handle_t *openFileSystem() override;
  void closeFileSystem(kova_fssnap_handle_t *h) override;
  void visit(uint32_t inode, uint32_t gen, uint16_t entryType, const char *name, uint32_t dirInode, uint32_t dirGen,
             const char *dirPath, ScanContext &ctx) override;
  void finish() override {}

 protected:
  std::string root;
  uint32_t rootIno = 0;
  uint32_t rootGen = 0;
};

class FindlsMTDR : public SimpleMTDR
{
 public:
  using SimpleMTDR::SimpleMTDR;
  const char *type() const override { return "FindlsMTDR"; }
  void visit(uint32_t inode, uint32_t gen, uint16_t entryType, const char *name, uint32_t dirInode, uint32_t dirGen,
             const char *dirPath, ScanContext &ctx) override;
};

#endif
