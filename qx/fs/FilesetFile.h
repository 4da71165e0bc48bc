// The fileset metadata file of a file system: its handle (`FilesetMetadata`,
// one per file system with filesets, anchored in the mounted file system as
// `filesetMetaP`), opening and reading it through, the header's fileset
// count, formatting a new file and growing it by a block of empty records.
// The records themselves are in FilesetRecord.h.
#ifndef QX_FS_FILESETFILE_H
#define QX_FS_FILESETFILE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class BaseAllocMap;
class Buffer;
class LLOpenFile;
class StripeGroup;

class FilesetMetadata
{
 public:
  LLOpenFile *fileP = nullptr;
  uint32_t nFilesets = 0;
  int headerIsStale = 1;  // the count may not change until the header was read
  StripeGroup *sgP = nullptr;
  LLOpenFile *inodeFileP = nullptr;
  int mdFileOpen = 0;

  FilesetMetadata(StripeGroup *sgP, LLOpenFile *inodeFileP);
  ~FilesetMetadata();
  FilesetMetadata(const FilesetMetadata &) = delete;
  FilesetMetadata &operator=(const FilesetMetadata &) = delete;

  // Creates the handle of the file system and opens the file.  explicitInode
  // 0: the inode comes from the descriptor (none on a file system of format
  // 901 or lower: 0 and no handle); 1: the given inode.  An inode of -1 or 0
  // gives 2.  While an offline check runs the handle is kept even when its
  // contents fail.  On success the mounted file system's filesetMetaP and
  // filesetFileP point to it.
  [[nodiscard]] static Errno openFilesetMetadata(StripeGroup *sgP, LLOpenFile *inodeFileP, int explicitInode,
                                                 int inodeNum);
  // Deletes the handle of the file system, if any.
  static void closeFilesetMetadata(StripeGroup *sgP);
  // The handle of a file system (null: none open).
  static FilesetMetadata *of(StripeGroup *sgP);
  // Makes the stripe group's calls into the fileset layer reach the
  // handle and the object cache, and the dump command's "filesets"
  // section reach the fileset dump (at the file system layer's start).
  static void classInit();

  // Opens the low-level file (-1: the descriptor's inode) and reads it
  // through.
  [[nodiscard]] Errno openMetadataFile(int inodeNum);
  // Reads and checks every block; takes the count from the header.
  [[nodiscard]] Errno cacheAllMetadata();
  [[nodiscard]] Errno readHeader();
  [[nodiscard]] Errno writeHeader();
  // The count up or down by one, written to the header.  The count stays
  // within 1 and 1000; 22 when the change would leave it, or while the
  // header is stale.
  [[nodiscard]] Errno incNFilesets();
  [[nodiscard]] Errno decNFilesets();
  // Appends one block of empty records numbered on from the file's end.
  [[nodiscard]] Errno expandMetadataFile();
  // Repairs the file's replicas as the other reserved files are repaired
  // (LLOpenFile::repairFile, the arguments handed on), every 1 KB slot of
  // the file checked by its place before its block is copied.  22 when
  // the file is not open in 1 KB records.
  [[nodiscard]] Errno repairFile(int whatToFix, unsigned *allFixedP, unsigned *metadataLostP, int cmdSock);

  // 1 KB slots per block, and blocks of the file.
  int slotsPerBlock() const;
  int64_t nBlocks() const;
  int blockBytes() const;

  // "  Fileset metadata file at 0x..., nFilesets N headerIsStale S", the
  // low-level file's dump and a blank line.
  void dump() const;
};

// Writes the first block of a new file: header (count 1), recovery list,
// the root fileset as record 0 and empty records after it; appended and
// synced.  The buffer holds one block.
[[nodiscard]] Errno formatFilesetMetadataFile(StripeGroup *sgP, LLOpenFile *fileP, Buffer *bufP);

// Creates and formats the file at the inode while a file system is being
// formatted; the file is closed again.
[[nodiscard]] Errno ConstructFilesetMetadataFile(int inodeNum, StripeGroup *sgP, LLOpenFile *inodeFileP,
                                                 BaseAllocMap *allocP, int unused, Buffer *bufP);

#include "qx/fs/FilesetFileCalls.h"

// The file on a mounted file system (file system manager only): the new
// inode, or the error; the file is removed again when formatting fails.
[[nodiscard]] Errno CreateFilesetMetadataFile(StripeGroup *sgP, BaseAllocMap *allocP, int *inodeP);
// Deletes the file; -1 does nothing.
[[nodiscard]] Errno DeleteFilesetMetadataFile(StripeGroup *sgP, int inodeNum);

#endif
