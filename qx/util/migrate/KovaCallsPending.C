// The user library calls of the directory walk and the inode scan, until
// the library offers them: each answers that it is not supported.
#include <errno.h>

#include "qx/libkova/libkova.h"

namespace {

template <class T>
T unsupported(T value)
{
  errno = ENOSYS;
  return value;
}

}  // namespace

kova_fssnap_handle_t *kova_get_fssnaphandle_by_name(const char *, const char *)
{
  return unsupported<kova_fssnap_handle_t *>(nullptr);
}
kova_fssnap_handle_t *kova_get_fssnaphandle_by_path(const char *)
{
  return unsupported<kova_fssnap_handle_t *>(nullptr);
}
const char *kova_get_pathname_from_fssnaphandle(kova_fssnap_handle_t *)
{
  return unsupported<const char *>(nullptr);
}
void kova_free_fssnaphandle(kova_fssnap_handle_t *) {}
kova_iscan_t *kova_open_inodescan(kova_fssnap_handle_t *, const void *, kova_ino_t *)
{
  return unsupported<kova_iscan_t *>(nullptr);
}
int kova_next_inode(kova_iscan_t *, kova_ino_t, const kova_iattr **)
{
  return unsupported(-1);
}
int kova_seek_inode(kova_iscan_t *, kova_ino_t)
{
  return unsupported(-1);
}
void kova_close_inodescan(kova_iscan_t *) {}
int kova_igetstoragepool(kova_iscan_t *, int, char *, int)
{
  return unsupported(-1);
}
int kova_igetfilesetname(kova_iscan_t *, int, char *, int)
{
  return unsupported(-1);
}
int kova_statfspool(const char *, int *, unsigned, int *, kova_statfspool_rec *)
{
  return unsupported(-1);
}
int kova_getpoolname(const char *, int, char *, int)
{
  return unsupported(-1);
}
