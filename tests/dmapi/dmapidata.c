/* The tests' DMAPI library, the calls on a file's data: the invisible
 * read and write and the probe and punch of holes (see dmapi.h).  Their
 * 64-bit offsets and lengths travel in the block itself. */
#include <errno.h>
#include <stddef.h>

#include "tests/dmapi/dmapi.h"

typedef uint64_t dmField;

static dmField A(const void *p)
{
  return (dmField)(uintptr_t)p;
}

struct dataPrefix
{
  dm_sessid_t sid;
  dmField hanp, hlen;
  dm_token_t token;
};
_Static_assert(sizeof(struct dataPrefix) == 40, "prefix");

/* The write's block: its flags after the prefix address. */
struct blkWriteInvis
{
  dmField prefix;
  uint32_t flags, pad;
  dm_off_t off;
  dm_size_t len;
  dmField bufp, countp;
};
_Static_assert(offsetof(struct blkWriteInvis, off) == 16 && sizeof(struct blkWriteInvis) == 48, "write_invis");

/* The count of a transfer, or -1 with errno. */
static dm_ssize_t transferred(long r, int64_t count)
{
  if (r < 0)
  {
    errno = (int)-r;
    return -1;
  }
  return count;
}

dm_ssize_t dm_read_invis(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_off_t off, dm_size_t len,
                         void *bufp)
{
  struct dataPrefix p = {sid, A(hanp), hlen, token};
  int64_t count = -1;
  dmField b[5] = {A(&p), (dmField)off, len, A(bufp), A(&count)};
  const long r = dm_call(51, b);
  return transferred(r, count);
}

dm_ssize_t dm_write_invis(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, int flags, dm_off_t off,
                          dm_size_t len, void *bufp)
{
  struct dataPrefix p = {sid, A(hanp), hlen, token};
  int64_t count = -1;
  struct blkWriteInvis b = {A(&p), (uint32_t)flags, 0, off, len, A(bufp), A(&count)};
  const long r = dm_call(67, &b);
  return transferred(r, count);
}

int dm_probe_hole(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_off_t off, dm_size_t len,
                  dm_off_t *roffp, dm_size_t *rlenp)
{
  struct dataPrefix p = {sid, A(hanp), hlen, token};
  dmField b[5] = {A(&p), (dmField)off, len, A(roffp), A(rlenp)};
  return (int)transferred(dm_call(47, b), 0);
}

int dm_punch_hole(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_off_t off, dm_size_t len)
{
  struct dataPrefix p = {sid, A(hanp), hlen, token};
  dmField b[3] = {A(&p), (dmField)off, len};
  return (int)transferred(dm_call(48, b), 0);
}
