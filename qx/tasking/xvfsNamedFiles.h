// The files named by the module's namespace request a thread serves (the
// directories, and the file moved, linked or removed when the module
// knows it).  Its answer tells the kernel of their changes: the kernel
// drops what it cached of each once a create, link, remove or rename is
// answered.  So a change of one of them, made for the request, refreshes
// the module's copy without waiting until the kernel was told by a
// notice (the notice still goes).  Any other file's change (another
// node's, a revoke's, a file the request did not name) still waits, and
// so does any change after an early reply, which the kernel has already
// taken.
#ifndef QX_TASKING_XVFSNAMEDFILES_H
#define QX_TASKING_XVFSNAMEDFILES_H

#include <stdint.h>

// Names up to MaxFiles files of one file system for the run of a
// handler, on its thread (scopes do not nest; an inode number of 0 names
// nothing).
class XvfsNamedFiles
{
 public:
  static const int MaxFiles = 4;
  struct Named
  {
    int32_t inodeNum;
    int32_t snapId;
  };
  XvfsNamedFiles(const void *sgP, const Named *filesP, int nFiles);
  ~XvfsNamedFiles();
  XvfsNamedFiles(const XvfsNamedFiles &) = delete;
  XvfsNamedFiles &operator=(const XvfsNamedFiles &) = delete;

  // Whether the calling thread serves a namespace request that names this
  // file of this file system and has not answered early.
  static bool names(const void *sgP, int32_t inodeNum, int32_t snapId);
};

// The flag of kxUpdateOSNode that says the change is one of a file the
// request served names (the module's kUpdOfNamedFile, which it passes on
// to the layer).
const int OSNodeChangeOfNamedFile = 0x100;

// flags, with OSNodeChangeOfNamedFile when the thread's request names
// the file.
inline int osNodeUpdateFlags(int flags, const void *sgP, uint32_t inodeNum, int32_t snapId)
{
  return XvfsNamedFiles::names(sgP, static_cast<int32_t>(inodeNum), snapId) ? flags | OSNodeChangeOfNamedFile
                                                                              : flags;
}

#endif
