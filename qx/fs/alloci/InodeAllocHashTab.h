// The table of every inode allocation segment of every file system of the
// node (object class 5): a shared hash table whose objects need tokens,
// keyed by the file system's two id words, the region and the segment.
// Its segments are made by the maps (SGInodeMap::build), never fetched.
#ifndef QX_FS_ALLOCI_INODEALLOCHASHTAB_H
#define QX_FS_ALLOCI_INODEALLOCHASHTAB_H

#include "qx/classes/basic/Errno.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"

class InodeAllocHashTab : public SharedHashTab
{
 public:
  InodeAllocHashTab();
  // Segments are bound by their map: always 22.
  [[nodiscard]] Errno fetch(CacheObj *cP, int otype, int mode, int flags, void *argsP, int word) override;
  CacheObj *new_entry() override;
  void delete_entry(CacheObj *cP) override;

  // In the shared segment; null without memory.
  static InodeAllocHashTab *create();
  static void destroy(InodeAllocHashTab *htP);
  // Type 11 at the segment's lock object, with the segment's revoke; the
  // page pool's steal slot of segment buffers.  The module's refusal, if
  // any.
  [[nodiscard]] static Errno registerObjType();
};

// The key of segment (r, s) of a file system.
ObjKey IAllocSegmentKey(const uint32_t uidWords[2], int32_t r, int32_t s);

#endif
