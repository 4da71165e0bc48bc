// An IPv4 address: one 32-bit word in network byte order, the first number
// of the dotted form in the lowest-addressed byte.  -1 (255.255.255.255)
// stands for "no address".
//
// The kernel module includes this header (through NodeAddr.h): everything
// defined here stays inline and library-free; parse and tostring live in
// IpAddr.C, which only user-space programs link.
#ifndef QX_CLASSES_BASIC_IPADDR_H
#define QX_CLASSES_BASIC_IPADDR_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"

struct hostent;

// Room for IpAddr::tostring and NodeAddr::tostring: "255.255.255.255" and
// its NUL.
const int IPADDR_STRLEN = 16;

// The longest host name IpAddr::parse looks up.
const int IPADDR_MAX_HOSTNAME = 127;

class IpAddr
{
 public:
  constexpr IpAddr() : addr(0xFFFFFFFFu) {}
  // `word` is the address as it lies in memory (network byte order).
  constexpr explicit IpAddr(uint32_t word) : addr(word) {}

  constexpr uint32_t value() const { return addr; }
  constexpr bool isNone() const { return addr == 0xFFFFFFFFu; }
  constexpr bool operator==(const IpAddr &o) const { return addr == o.addr; }
  constexpr bool operator!=(const IpAddr &o) const { return addr != o.addr; }

  // The address of a dotted text ("10.0.0.1"; leading white space allowed,
  // anything after the fourth number ignored) or of a host name (the first
  // word of the text).  A dotted text is never looked up as a name: a
  // number outside 0..255 is E_INVAL.  An empty text or a name longer than
  // IPADDR_MAX_HOSTNAME characters is E_INVAL; an unknown name E_NOENT; a
  // name whose address is not IPv4 E_AFNOSUPPORT; no memory for the lookup
  // E_NOMEM.  The address is unchanged unless the result is 0.
  [[nodiscard]] Errno parse(const char *text);

  // "%u.%u.%u.%u", the bytes in memory order, into buf (IPADDR_STRLEN
  // bytes at least); returns buf.
  static char *tostring(IpAddr a, char *buf);

  // The host's reentrant name lookup (gethostbyname_r's contract); tests
  // replace it.
  typedef int (*HostLookup)(const char *name, struct hostent *ret, char *buf, size_t buflen,
                            struct hostent **result, int *hErrnoP);
  static HostLookup lookupP;

 private:
  uint32_t addr;
};
static_assert(sizeof(IpAddr) == 4);

#endif
