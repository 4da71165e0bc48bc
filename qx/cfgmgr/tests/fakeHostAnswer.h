// The answer of a stand-in host lookup (IpAddr::lookupP) that finds one
// IPv4 address: the address and its pointer list in the caller's buffer,
// as the resolver puts them there.
#ifndef QX_CFGMGR_TESTS_FAKEHOSTANSWER_H
#define QX_CFGMGR_TESTS_FAKEHOSTANSWER_H

#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

inline int fakeHostAnswer(const unsigned char (&v4)[4], struct hostent *ret, char *buf, struct hostent **result)
{
  memcpy(buf, v4, 4);
  char **list = reinterpret_cast<char **>(buf + 32);
  list[0] = buf;
  list[1] = nullptr;
  ret->h_addrtype = AF_INET;
  ret->h_length = 4;
  ret->h_addr_list = list;
  *result = ret;
  return 0;
}

#endif
