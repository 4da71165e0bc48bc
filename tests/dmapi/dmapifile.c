/* The tests' DMAPI library, the calls on one file's DM attributes,
 * regions and file attributes (see dmapi.h): blocks laid out as the
 * module reads them. */
#include <errno.h>
#include <stddef.h>
#include <string.h>

#include "tests/dmapi/dmapi.h"

/* Packs the arguments of calls on a single file into local argument blocks, sends them through
   dm_call under a function number and turns the answer into a return value plus errno. Two layouts
   occur: dm_set_dmattr and dm_get_dmattr send an array whose first field is the address of a
   separate 40-byte prefix, while the other calls put session, handle and token at the head of the
   block itself. Blocks, prefixes and length locals sit on the stack, so the addresses sent are
   good only until dm_call returns. */
typedef uint64_t dmField;

/* Splits the answer by sign: -22 sets errno to 22 and returns -1, while 0 or more is returned as
   it is and leaves errno alone. */
static int dmResult(long r)
{
  if (r < 0)
  {
    errno = (int)-r;
    return -1;
  }
  return (int)r;
}

/* Widens an address to a block's 8-byte field; the constant handles go through as numbers, not as
   memory to read. */
static dmField A(const void *p)
{
  return (dmField)(uintptr_t)p;
}

/* The prefix record of the calls entered through one. */
struct filePrefix
{
  dm_sessid_t sid;
  dmField hanp, hlen;
  dm_token_t token;
};
/* Session 8, handle address and length 16, token 16: 40 bytes with no padding. */
_Static_assert(sizeof(struct filePrefix) == 40, "prefix");

/* Session id, handle, token, then 8-byte fields. */
struct blkFile
{
  dm_sessid_t sid;
  dmField hanp, hlen;
  dm_token_t token;
  dmField f[3];
};
_Static_assert(offsetof(struct blkFile, f) == 40, "fields");

/* The same with a 32-bit field first (then aligned to 8). */
struct blkFileInt
{
  dm_sessid_t sid;
  dmField hanp, hlen;
  dm_token_t token;
  uint32_t i;
  uint32_t pad;
  dmField f[2];
};
_Static_assert(offsetof(struct blkFileInt, i) == 40 && offsetof(struct blkFileInt, f) == 48, "int fields");

int dm_set_dmattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_attrname_t *attrnamep, int setdtime,
                  size_t buflen, void *bufp)
{
  struct filePrefix p = {sid, A(hanp), hlen, token};
  /* setdtime is sign-extended to fill its 8-byte field, so -1 arrives with all 64 bits set. */
  dmField b[5] = {A(&p), A(attrnamep), (dmField)(int64_t)setdtime, buflen, A(bufp)};
  return dmResult(dm_call(58, b));
}

int dm_get_dmattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_attrname_t *attrnamep,
                  size_t buflen, void *bufp, size_t *rlenp)
{
  uint32_t len = 0;
  struct filePrefix p = {sid, A(hanp), hlen, token};
  /* The length comes back in a 32-bit local because rlenp points to a size_t; a null rlenp sends
     address 0 instead. */
  dmField b[5] = {A(&p), A(attrnamep), buflen, A(bufp), rlenp != NULL ? A(&len) : 0};
  int r = dmResult(dm_call(15, b));
  /* Stored on failure too: the caller then gets whatever the module wrote to len, or the initial
     0. */
  if (rlenp != NULL)
    *rlenp = len;
  return r;
}

int dm_remove_dmattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, int setdtime,
                     dm_attrname_t *attrnamep)
{
  /* Here setdtime takes the 32-bit slot at 40 and the name's address follows at 48, unlike the
     order in dm_set_dmattr. */
  struct blkFileInt b = {sid, A(hanp), hlen, token, (uint32_t)setdtime, 0, {A(attrnamep), 0}};
  return dmResult(dm_call(53, &b));
}

int dm_getall_dmattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, size_t buflen, void *bufp,
                     size_t *rlenp)
{
  uint32_t len = 0;
  /* The three fields after the token are buffer length, buffer address and the address of the
     32-bit length, at 40, 48 and 56. */
  struct blkFile b = {sid, A(hanp), hlen, token, {buflen, A(bufp), rlenp != NULL ? A(&len) : 0}};
  int r = dmResult(dm_call(22, &b));
  if (rlenp != NULL)
    *rlenp = len;
  return r;
}

int dm_set_region(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, uint32_t nelem, dm_region_t *regbufp,
                  dm_boolean_t *exactflagp)
{
  struct blkFileInt b = {sid, A(hanp), hlen, token, nelem, 0, {A(regbufp), A(exactflagp)}};
  return dmResult(dm_call(62, &b));
}

int dm_get_region(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, uint32_t nelem, dm_region_t *regbufp,
                  uint32_t *nelemp)
{
  /* nelemp is already a 32-bit address, so it goes in directly without the local that the size_t
     lengths need. */
  struct blkFileInt b = {sid, A(hanp), hlen, token, nelem, 0, {A(regbufp), A(nelemp)}};
  return dmResult(dm_call(20, &b));
}

int dm_set_fileattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, uint32_t mask, dm_fileattr_t *attrp)
{
  struct blkFileInt b = {sid, A(hanp), hlen, token, mask, 0, {A(attrp), 0}};
  return dmResult(dm_call(60, &b));
}

int dm_get_fileattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, uint32_t mask, dm_stat_t *statp)
{
  struct blkFileInt b = {sid, A(hanp), hlen, token, mask, 0, {A(statp), 0}};
  return dmResult(dm_call(18, &b));
}

int dm_sync_by_handle(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token)
{
  struct blkFile b = {sid, A(hanp), hlen, token, {0, 0, 0}};
  return dmResult(dm_call(65, &b));
}

int dm_set_return_on_destroy(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_attrname_t *attrnamep,
                             dm_boolean_t enable)
{
  /* The name's address covers both i and pad, so the flag that follows falls on the place of
     b.f[0]. */
  struct blkFileInt b = {sid, A(hanp), hlen, token, 0, 0, {0, 0}};
  /* Fields 4 and 5: the name's address (8 bytes at 40), the flag at 48. */
  dmField *f = (dmField *)((char *)&b + 40);
  f[0] = A(attrnamep);
  f[1] = enable;
  return dmResult(dm_call(63, &b));
}

int dm_request_right(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, uint32_t flags, dm_right_t right)
{
  /* The flags at 40, the right at 44. */
  struct blkFileInt b = {sid, A(hanp), hlen, token, flags, right, {0, 0}};
  return dmResult(dm_call(54, &b));
}

int dm_query_right(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_right_t *rightp)
{
  struct blkFile b = {sid, A(hanp), hlen, token, {A(rightp), 0, 0}};
  return dmResult(dm_call(49, &b));
}

int dm_upgrade_right(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token)
{
  struct blkFile b = {sid, A(hanp), hlen, token, {0, 0, 0}};
  return dmResult(dm_call(66, &b));
}

int dm_downgrade_right(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token)
{
  struct blkFile b = {sid, A(hanp), hlen, token, {0, 0, 0}};
  return dmResult(dm_call(6, &b));
}

int dm_release_right(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token)
{
  struct blkFile b = {sid, A(hanp), hlen, token, {0, 0, 0}};
  return dmResult(dm_call(52, &b));
}
