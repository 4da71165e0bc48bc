// An array of fixed-size elements in an unnamed scratch file, reached
// through a window of the file mapped into the daemon: per-inode state of
// the file system check that must not take memory in proportion to the
// number of inodes.  The window covers the whole file when the platform
// allows; otherwise it moves to where the asked element lies, only while
// no element is handed out.
//
// The file is unlinked the moment it is made: nothing is left behind,
// also when the process is killed.  Its content is host byte order and
// read by this process only.
//
// The window is a multiple of lcm(page size, element size), so that every
// move maps at a page-aligned offset and holds whole elements.  A caller
// that gets null (an element outside the array, or a window that could
// not move) has an error to report, never an element to use.
#ifndef QX_PAGEMGR_PAGEARRAY_H
#define QX_PAGEMGR_PAGEARRAY_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/synch.h"

class PageArray
{
 public:
  PageArray();
  ~PageArray();
  PageArray(const PageArray &) = delete;
  PageArray &operator=(const PageArray &) = delete;

  void init();
  // rowLen × nRows elements: that count, or -1 when they do not fit an
  // open file (or the dimensions are not positive).
  int64_t setDim(int elemSize, int rowLen, int nRows);
  // Whole rows for nElements + 1 elements: the capacity, or -1.
  int64_t setDimRow(int64_t nElements, int elemSize, int rowLen);
  // The scratch file of fileSize bytes in dir, zero-filled and mapped
  // (windowSize bytes, 0 as large as possible).  86 for a dir over 1012
  // characters, 22 for a fileSize of 0 or below or no length that maps,
  // 28 when the file system fills, the system's error otherwise; the
  // array is left empty on any failure.
  [[nodiscard]] Errno createBackingFile(int64_t fileSize, const char *dir, unsigned lockFlag, int64_t windowSize);
  [[nodiscard]] Errno clearBackingFile();
  void releaseBackingFile();
  // Element (i, j), until putIJthObject; null when it lies outside the
  // array or the window cannot be moved to it.
  void *getIJthObject(int64_t i, int64_t j);
  void putIJthObject(int64_t i, int64_t j);

  int64_t getFileSize() const { return fileSize; }
  int64_t getBytesWritten() const { return bytesWritten; }
  int64_t getWindowLen() const { return windowLen; }
  int64_t getCapacity() const { return capacity; }
  int getElemSize() const { return elemSize; }
  int getRowLen() const { return rowLen; }
  bool isLocking() const { return locking != 0; }
  void *getWindowBase() const { return windowBase; }
  // Threads waiting for the window to move.
  int getWaiters() const { return __atomic_load_n(&waiters, __ATOMIC_RELAXED); }

 private:
  // The window length made a multiple of the move granule (the whole
  // file needs none); 0 when nothing of the granule fits.
  int64_t roundWindow(int64_t len) const;
  // lcm(page size, element size): the unit of window moves.
  int64_t granule() const;
  [[nodiscard]] Errno mapWindow(int64_t windowSize);
  void *moveWindow(int64_t k);

  ThMutex mutex{102};            // "Page Array mutex"
  ThCond remapCond{&mutex, 108}; // "Page Array cond"
  int interest = 0;
  int waiters = 0;
  int locking = 0;
  int fd = -1;
  char *windowBase = nullptr;
  int64_t fileSize = 0;
  int64_t bytesWritten = 0;
  int64_t windowLen = 0;
  int rowLen = 0;
  int nRows = 0;
  int elemSize = 0;
  int64_t windowFirst = -1;
  int64_t windowCount = 0;
  int64_t nElements = 0;
  int64_t capacity = 0;
};

#endif
