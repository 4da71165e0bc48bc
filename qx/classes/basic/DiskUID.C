#include "qx/classes/basic/DiskUID.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "qx/classes/basic/BasicTrace.h"
#include "qx/classes/basic/HiResTime.h"

long (*DiskUID::hostIdP)() = gethostid;

namespace {

const unsigned kHookGenerate = 0x30700101;

// The creation time of the last id made: ids of one host stay distinct
// by taking a time above it.
uint32_t lastSeqNum = 0;

// One hexadecimal number of one to eight digits, from p up to end.
bool parseWord(const char *p, const char *end, uint32_t *v)
{
  if (end <= p || end - p > 8)
    return false;
  uint32_t r = 0;
  for (; p < end; p++)
  {
    char c = *p;
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0)
      return false;
    r = r * 16 + static_cast<uint32_t>(d);
  }
  *v = r;
  return true;
}

}  // namespace

void DiskUID::DiskUIDInit()
{
  __atomic_store_n(&lastSeqNum, 0, __ATOMIC_RELAXED);
}

int DiskUID::generate(DiskUID *uid)
{
  const uint32_t now = HiResTime::now().tv_sec;
  uint32_t last = __atomic_load_n(&lastSeqNum, __ATOMIC_RELAXED);
  uint32_t t;
  do
    t = last >= now ? last + 1 : now;
  while (!__atomic_compare_exchange_n(&lastSeqNum, &last, t, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
  uint32_t host = static_cast<uint32_t>(hostIdP());
  uid->word[0] = (host << 16) | (host >> 16);
  uid->word[1] = htonl(t);
  BASIC_TRACE_S(TRACE_disk, 2, kHookGenerate, 2, 250, uid->word[0], uid->word[1]);
  return 0;
}

int DiskUID::asString(char *buf, int size) const
{
  if (size <= 26)
    return 1;
  snprintf(buf, size, "%08X:%08X", ntohl(word[0]), ntohl(word[1]));
  return 0;
}

int DiskUID::info(char *buf, int size) const
{
  if (size < 50)
    return 1;
  const unsigned char *b = reinterpret_cast<const unsigned char *>(&word[0]);
  time_t created = static_cast<time_t>(ntohl(word[1]));
  char when[32];
  if (ctime_r(&created, when) == nullptr)
    when[0] = '\0';
  when[strcspn(when, "\n")] = '\0';
  snprintf(buf, size, "node %u.%u.%u.%u, %s", b[0], b[1], b[2], b[3], when);
  return 0;
}

DiskUID DiskUID::parse(const char *text, int *errorP)
{
  DiskUID uid = {{0, 0}};
  const char *colon = strchr(text, ':');
  uint32_t w0 = 0, w1 = 0;
  bool ok = colon != nullptr && parseWord(text, colon, &w0) && parseWord(colon + 1, colon + 1 + strlen(colon + 1), &w1);
  uid.word[0] = htonl(w0);
  uid.word[1] = htonl(w1);
  *errorP = ok ? 0 : 1;
  return uid;
}
