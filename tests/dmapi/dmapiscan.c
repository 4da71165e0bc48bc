/* The tests' DMAPI library, the calls that walk many objects or many
 * extents with a cookie (see dmapi.h): blocks laid out as the module reads
 * them. */
#include <stddef.h>
#include <string.h>
#include <errno.h>

#include "tests/dmapi/dmapi.h"

/* Builds the argument blocks of the scan and extent calls, sends them through dm_call and maps a
   negative answer to -1 with errno. Apart from dm_init_attrloc, which holds its prefix inline, the
   calls send an array of 8-byte fields that begins with the prefix's address. Cookies and offsets
   travel by address, so their storage stays with the caller between calls. */
typedef uint64_t dmField;

/* An answer of -7, for example, becomes errno 7 and a return of -1. */
static int dmResult(long r)
{
  if (r < 0)
  {
    errno = (int)-r;
    return -1;
  }
  return (int)r;
}

static dmField A(const void *p)
{
  return (dmField)(uintptr_t)p;
}

struct scanPrefix
{
  dm_sessid_t sid;
  dmField hanp, hlen;
  dm_token_t token;
};
_Static_assert(sizeof(struct scanPrefix) == 40, "prefix");

int dm_init_attrloc(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_attrloc_t *locp)
{
  /* One 48-byte block: the 40-byte prefix, then the cookie's address at 40. */
  struct
  {
    struct scanPrefix p;
    dmField locp;
  } b = {{sid, A(hanp), hlen, token}, A(locp)};
  return dmResult(dm_call(35, &b));
}

int dm_get_allocinfo(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_off_t *offp, uint32_t nelem,
                     dm_extent_t *extentp, uint32_t *nelemp)
{
  struct scanPrefix p = {sid, A(hanp), hlen, token};
  /* nelem is zero-extended to a full field; offp is sent as an address, not as the offset it
     points to. */
  dmField b[5] = {A(&p), A(offp), nelem, A(extentp), A(nelemp)};
  return dmResult(dm_call(9, b));
}

int dm_get_bulkattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, uint32_t mask, dm_attrloc_t *locp,
                    size_t buflen, void *bufp, size_t *rlenp)
{
  uint32_t len = 0;
  struct scanPrefix p = {sid, A(hanp), hlen, token};
  dmField b[6] = {A(&p), mask, A(locp), buflen, A(bufp), rlenp != NULL ? A(&len) : 0};
  int r = dmResult(dm_call(11, b));
  /* Set whatever the result, so a failed call can still report a length; it is 0 if nothing was
     written. */
  if (rlenp != NULL)
    *rlenp = len;
  return r;
}

int dm_get_bulkall(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, uint32_t mask,
                   dm_attrname_t *attrnamep, dm_attrloc_t *locp, size_t buflen, void *bufp, size_t *rlenp)
{
  uint32_t len = 0;
  struct scanPrefix p = {sid, A(hanp), hlen, token};
  /* The attribute name's address comes right after the mask, which moves the cookie and buffer
     fields one place on from dm_get_bulkattr's block. */
  dmField b[7] = {A(&p), mask, A(attrnamep), A(locp), buflen, A(bufp), rlenp != NULL ? A(&len) : 0};
  int r = dmResult(dm_call(10, b));
  if (rlenp != NULL)
    *rlenp = len;
  return r;
}

int dm_get_dirattrs(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, uint32_t mask, dm_attrloc_t *locp,
                    size_t buflen, void *bufp, size_t *rlenp)
{
  uint32_t len = 0;
  struct scanPrefix p = {sid, A(hanp), hlen, token};
  /* Same six fields as dm_get_bulkattr; only the function number differs. */
  dmField b[6] = {A(&p), mask, A(locp), buflen, A(bufp), rlenp != NULL ? A(&len) : 0};
  int r = dmResult(dm_call(14, b));
  if (rlenp != NULL)
    *rlenp = len;
  return r;
}
