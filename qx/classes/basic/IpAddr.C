// Parsing and printing IPv4 addresses.
#include "qx/classes/basic/IpAddr.h"

#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

namespace {

// The resolver's first work buffer; it doubles while the lookup asks for
// more.
const size_t LOOKUP_BUF_SIZE = 1024;

int hostLookup(const char *name, struct hostent *ret, char *buf, size_t buflen,
               struct hostent **result, int *hErrnoP)
{
  return gethostbyname_r(name, ret, buf, buflen, result, hErrnoP);
}

// One number of the dotted form as scanf's %d reads it: optional white
// space, an optional sign, digits.  Large values saturate instead of
// overflowing; they are out of range anyway.
bool readDottedNumber(const char **pp, long *valueP)
{
  const char *p = *pp;
  while (isspace(static_cast<unsigned char>(*p)))
    p++;
  bool negative = false;
  if (*p == '-' || *p == '+')
    negative = *p++ == '-';
  if (!isdigit(static_cast<unsigned char>(*p)))
    return false;
  long v = 0;
  for (; isdigit(static_cast<unsigned char>(*p)); p++)
    if (v < 100000)
      v = v * 10 + (*p - '0');
  *valueP = negative ? -v : v;
  *pp = p;
  return true;
}

// True when text reads as four numbers separated by points; their values
// go to n[0..3].
bool readDotted(const char *text, long n[4])
{
  const char *p = text;
  for (int i = 0; i < 4; i++)
  {
    if (i > 0 && *p++ != '.')
      return false;
    if (!readDottedNumber(&p, &n[i]))
      return false;
  }
  return true;
}

}  // namespace

IpAddr::HostLookup IpAddr::lookupP = hostLookup;

Errno IpAddr::parse(const char *text)
{
  long n[4];
  if (readDotted(text, n))
  {
    unsigned char bytes[4];
    for (int i = 0; i < 4; i++)
    {
      if (n[i] < 0 || n[i] > 255)
        return E_INVAL;
      bytes[i] = static_cast<unsigned char>(n[i]);
    }
    memcpy(&addr, bytes, sizeof addr);
    return E_OK;
  }

  const char *p = text;
  while (isspace(static_cast<unsigned char>(*p)))
    p++;
  size_t len = 0;
  while (p[len] != '\0' && !isspace(static_cast<unsigned char>(p[len])))
    len++;
  if (len == 0 || len > static_cast<size_t>(IPADDR_MAX_HOSTNAME))
    return E_INVAL;
  char name[IPADDR_MAX_HOSTNAME + 1];
  memcpy(name, p, len);
  name[len] = '\0';

  size_t bufLen = LOOKUP_BUF_SIZE;
  char *buf = static_cast<char *>(malloc(bufLen));
  if (buf == nullptr)
    return E_NOMEM;
  struct hostent he;
  struct hostent *result = nullptr;
  int hErr = 0;
  int rc;
  while ((rc = lookupP(name, &he, buf, bufLen, &result, &hErr)) == ERANGE)
  {
    char *bigger = bufLen * 2 > bufLen ? static_cast<char *>(realloc(buf, bufLen * 2)) : nullptr;
    if (bigger == nullptr)
    {
      free(buf);
      return E_NOMEM;
    }
    buf = bigger;
    bufLen *= 2;
  }
  Errno err = E_OK;
  if (rc != 0 || result == nullptr || result->h_addr_list == nullptr ||
      result->h_addr_list[0] == nullptr)
    err = E_NOENT;
  else if (result->h_addrtype != AF_INET || result->h_length != 4)
    err = E_AFNOSUPPORT;
  else
    memcpy(&addr, result->h_addr_list[0], sizeof addr);
  free(buf);
  return err;
}

char *IpAddr::tostring(IpAddr a, char *buf)
{
  unsigned char bytes[4];
  memcpy(bytes, &a.addr, sizeof bytes);
  snprintf(buf, IPADDR_STRLEN, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  return buf;
}
