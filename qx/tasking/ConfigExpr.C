// The value parsers of the configuration file.
#include "qx/tasking/ConfigExpr.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/tasking/DebugOutput.h"

char *configFileNameP = nullptr;
int line = 0;

namespace {

// The longest word parseIpAddr takes.
const int CFG_MAX_ADDR_WORD = 128;

bool isSpace(char c)
{
  return isspace(static_cast<unsigned char>(c)) != 0;
}

// Whether this thread is running a command whose client is to see the
// reader's messages (see CfgCommandMessages).
thread_local bool messagesToCommand = false;

// A message of the reader: on the console, and to the command's client
// while a command changes settings.
void cfgMessage(const char *format, ...) __attribute__((format(printf, 1, 2)));
void cfgMessage(const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  char text[1024];
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  consprintf(stderr, "%s", text);
  if (messagesToCommand)
    dprintf("%s", text);
}

void rangeMessage(long long value, const char *displayName, long long min, long long max,
                  long long used)
{
  cfgMessage(CatGets(18, 17,
                     "Value '%lld' for '%s' is out of range in %s.\n"
                     "  Valid values are %lld through %lld. %lld used.\n"),
             value, displayName, cfgFileName(), min, max, used);
}

// The nearer bound, with the range message, for a value outside [min, max].
template <typename T>
T inRange(T v, const char *displayName, T min, T max)
{
  T used = v < min ? min : v > max ? max : v;
  if (used != v)
    rangeMessage(static_cast<long long>(v), displayName, static_cast<long long>(min),
                 static_cast<long long>(max), static_cast<long long>(used));
  return used;
}


// The number in `value` as a signed 64-bit value; false after the
// bad-entry message.
bool readInt64(const char *value, int64_t *vP)
{
  ConfigExpr expr;
  if (expr.parse(value) != E_OK || !expr.getInt64(vP))
  {
    cfgBadEntry();
    return false;
  }
  return true;
}

}  // namespace

int booleanWord(const char *value)
{
  if (strcasecmp(value, "yes") == 0 || strcasecmp(value, "true") == 0 || strcmp(value, "1") == 0)
    return 1;
  if (strcasecmp(value, "no") == 0 || strcasecmp(value, "false") == 0 || strcmp(value, "0") == 0)
    return 0;
  return -1;
}

Errno ConfigExpr::parse(const char *text)
{
  const char *p = text;
  while (isSpace(*p))
    p++;
  negative = *p == '-';
  if (negative)
    p++;
  if (!isdigit(static_cast<unsigned char>(*p)))
    return E_INVAL;
  uint64_t v = 0;
  for (; isdigit(static_cast<unsigned char>(*p)); p++)
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, *p - '0', &v))
      return E_INVAL;
  while (isSpace(*p))
    p++;
  int shift = 0;
  switch (*p)
  {
    case 'K': case 'k': shift = 10; break;
    case 'M': case 'm': shift = 20; break;
    case 'G': case 'g': shift = 30; break;
  }
  if (shift != 0)
  {
    if ((v >> (64 - shift)) != 0)
      return E_INVAL;
    v <<= shift;
    p++;
  }
  while (isSpace(*p))
    p++;
  if (*p != '\0' && *p != '#')
    return E_INVAL;
  magnitude = v;
  return E_OK;
}

bool ConfigExpr::getInt64(int64_t *valueP) const
{
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0);
  if (magnitude > limit)
    return false;
  *valueP = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

const char *cfgFileName()
{
  return configFileNameP != nullptr ? configFileNameP : "";
}

void cfgBadEntry()
{
  cfgMessage(CatGets(18, 7, "Bad config file entry in %s, line %d.\n"), cfgFileName(), line);
}

CfgCommandMessages::CfgCommandMessages() : previous(messagesToCommand)
{
  messagesToCommand = true;
}

CfgCommandMessages::~CfgCommandMessages()
{
  messagesToCommand = previous;
}

int getValue(int *outP, const char *value, const char *displayName)
{
  // A number beyond 32 bits is refused rather than cut to its low bits:
  // a port of 5000000000 is not the port 705032704.
  int64_t v;
  if (!readInt64(value, &v))
    return -1;
  if (v < INT32_MIN || v > INT32_MAX)
  {
    rangeMessage(v, displayName, INT32_MIN, INT32_MAX, *outP);
    return -1;
  }
  *outP = static_cast<int>(v);
  return 0;
}

int getValue(int *outP, const char *value, const char *displayName, int min, int max)
{
  // The whole number is compared with the bounds: one beyond 32 bits is
  // out of range on its own side, not a wrapped value that looks small.
  int64_t v;
  if (!readInt64(value, &v))
    return -1;
  *outP = static_cast<int>(inRange<int64_t>(v, displayName, min, max));
  return 0;
}

int getValue64(int64_t *outP, const char *value, const char *displayName, int64_t min,
               int64_t max)
{
  int64_t v;
  if (!readInt64(value, &v))
    return -1;
  *outP = inRange(v, displayName, min, max);
  return 0;
}

int getValueU64(uint64_t *outP, const char *value, const char *displayName, uint64_t min,
                uint64_t max)
{
  ConfigExpr expr;
  if (expr.parse(value) != E_OK)
  {
    cfgBadEntry();
    return -1;
  }
  if (expr.negative && expr.magnitude != 0)
  {
    rangeMessage(-static_cast<long long>(expr.magnitude), displayName,
                 static_cast<long long>(min), static_cast<long long>(max),
                 static_cast<long long>(min));
    *outP = min;
  }
  else
    *outP = inRange(expr.magnitude, displayName, min, max);
  return 0;
}

int getBooleanValue(const char *value, unsigned emptyMeansTrue)
{
  if (emptyMeansTrue && value[0] == '\0')
    return 1;
  int b = booleanWord(value);
  if (b < 0)
  {
    cfgBadEntry();
    return 0;
  }
  return b;
}

int isBooleanOrString(const char *value, unsigned *flagP)
{
  int b = booleanWord(value);
  if (b < 0)
  {
    *flagP = 1;
    return 0;
  }
  *flagP = b;
  return 1;
}

IpAddr parseIpAddr(const char *value)
{
  while (isSpace(*value))
    value++;
  size_t len = strcspn(value, " \t\n\v\f\r");
  IpAddr addr;
  char word[CFG_MAX_ADDR_WORD + 1];
  if (len > static_cast<size_t>(CFG_MAX_ADDR_WORD))
  {
    cfgBadEntry();
    return IpAddr();
  }
  memcpy(word, value, len);
  word[len] = '\0';
  if (addr.parse(word) != E_OK)
  {
    cfgBadEntry();
    return IpAddr();
  }
  return addr;
}

char *strToLower(char *text)
{
  for (char *p = text; *p != '\0'; p++)
    *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  return text;
}
