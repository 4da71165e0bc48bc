// The message catalogue and the locale's yes/no strings.
#include "qx/classes/basic/Catalog.h"

#include <locale.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "qx/classes/basic/ErrnoHost.h"

nl_catd CatHandle = nullptr;

void InitPelixNLS()
{
  setlocale(LC_ALL, "");
  CatHandle = catopen("brix.cat", 0);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  setvbuf(stderr, nullptr, _IOLBF, 0);
}

namespace {

// What a conversion takes from the argument list, as the callee reads it.
// Integer kinds are grouped by size: on this platform long, long long,
// size_t, ptrdiff_t and intmax_t are read alike.
enum ArgKind : unsigned char
{
  AK_NONE,
  AK_INT,
  AK_INT64,
  AK_DOUBLE,
  AK_LDOUBLE,
  AK_STRING,
  AK_WSTRING,
  AK_WINT,
  AK_POINTER,
};

const int MAX_FORMAT_ARGS = 64;

struct FormatArgs
{
  int count = 0;
  ArgKind kind[MAX_FORMAT_ARGS] = {};
};

// A decimal number at *pp, or -1 when there is none; moves *pp past it.
int readNumber(const char **pp)
{
  const char *p = *pp;
  if (*p < '0' || *p > '9')
    return -1;
  int n = 0;
  for (; *p >= '0' && *p <= '9'; p++)
    if (n < 100000)
      n = n * 10 + (*p - '0');
  *pp = p;
  return n;
}

class FormatParser
{
public:
  explicit FormatParser(const char *f) : p(f) {}

  // False for anything printf would not read safely: %n, an unknown
  // conversion, positional and sequential forms mixed, one argument read as
  // two kinds, too many arguments.
  bool parse(FormatArgs *out)
  {
    args = out;
    while (*p != '\0')
    {
      if (*p++ != '%')
        continue;
      if (*p == '%')
      {
        p++;
        continue;
      }
      if (!conversion())
        return false;
    }
    return true;
  }

private:
  const char *p;
  FormatArgs *args = nullptr;
  int next = 1;           // next sequential argument
  int positional = -1;    // -1 unknown, 0 sequential, 1 positional

  bool setMode(bool pos)
  {
    if (positional == -1)
      positional = pos;
    return positional == pos;
  }

  bool take(int pos, ArgKind kind)
  {
    if (pos < 1 || pos > MAX_FORMAT_ARGS)
      return false;
    ArgKind &slot = args->kind[pos - 1];
    if (slot != AK_NONE && slot != kind)
      return false;
    slot = kind;
    if (pos > args->count)
      args->count = pos;
    return true;
  }

  // An argument position "m$" at p, or 0 when there is none.
  int position()
  {
    const char *q = p;
    int n = readNumber(&q);
    if (n <= 0 || *q != '$')
      return 0;
    p = q + 1;
    return n;
  }

  // The argument of one conversion, at position `pos` (0: the next one).
  bool argument(int pos, ArgKind kind)
  {
    if (!setMode(pos != 0))
      return false;
    return take(pos != 0 ? pos : next++, kind);
  }

  // A width or a precision: digits, or '*' with an int argument.
  bool widthOrPrecision()
  {
    if (*p != '*')
    {
      readNumber(&p);
      return true;
    }
    p++;
    return argument(position(), AK_INT);
  }

  bool conversion()
  {
    int pos = position();
    while (*p != '\0' && strchr("-+ #0'I", *p) != nullptr)
      p++;
    if (!widthOrPrecision())
      return false;
    if (*p == '.')
    {
      p++;
      if (!widthOrPrecision())
        return false;
    }
    int longs = 0;  // 1: l, 2: ll and the other 64-bit modifiers
    bool longDouble = false;
    for (;; p++)
    {
      if (*p == 'h')
        continue;
      if (*p == 'l')
        longs++;
      else if (*p == 'q' || *p == 'j' || *p == 'z' || *p == 'Z' || *p == 't')
        longs = 2;
      else if (*p == 'L')
        longDouble = true;
      else
        break;
    }
    ArgKind kind;
    switch (*p)
    {
      case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
        kind = (longs > 0 || longDouble) ? AK_INT64 : AK_INT;
        break;
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
        kind = longDouble ? AK_LDOUBLE : AK_DOUBLE;
        break;
      case 'c':
        kind = longs > 0 ? AK_WINT : AK_INT;
        break;
      case 'C':
        kind = AK_WINT;
        break;
      case 's':
        kind = longs > 0 ? AK_WSTRING : AK_STRING;
        break;
      case 'S':
        kind = AK_WSTRING;
        break;
      case 'p':
        kind = AK_POINTER;
        break;
      case 'm':  // the text of errno; reads no argument
        p++;
        return true;
      default:   // %n writes through an argument; anything else is unknown
        return false;
    }
    p++;
    return argument(pos, kind);
  }
};

}  // namespace

bool catFormatCompatible(const char *text, const char *reference)
{
  if (text == nullptr)
    return false;
  FormatArgs got, want;
  if (!FormatParser(text).parse(&got) || !FormatParser(reference ? reference : "").parse(&want))
    return false;
  if (got.count != want.count)
    return false;
  return memcmp(got.kind, want.kind, sizeof got.kind) == 0;
}

const char *CatGets(int set, int num, const char *defaultText)
{
  Errno saved = cxiErrno();
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  bool blocked = pthread_sigmask(SIG_BLOCK, &usr1, &old) == 0;

  const char *text = defaultText;
  // Null before InitPelixNLS ran; the host's invalid value when no catalogue
  // could be opened.  Neither may be handed to catgets.
  if (CatHandle != nullptr && CatHandle != reinterpret_cast<nl_catd>(-1))
  {
    const char *found = catgets(CatHandle, set, num, defaultText);
    if (found != nullptr && found != defaultText && catFormatCompatible(found, defaultText))
      text = found;
  }

  if (blocked)
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  cxiSetErrno(saved);
  return text;
}

const char *new_nl_langinfo(nl_item item)
{
  const char *s = nl_langinfo(item);
  if (item == YESSTR && (s == nullptr || *s == '\0'))
    return "yes";
  if (item == NOSTR && (s == nullptr || *s == '\0'))
    return "no";
  return s;
}

namespace {

// Host locale item and its code on the command channel.
struct NlsItemCode
{
  int host;
  int portable;
};

const NlsItemCode nlsItemCodes[] = {
  {YESSTR, KOVA_NLS_YESSTR},
  {NOSTR, KOVA_NLS_NOSTR},
};

int mapNlsVal(int item, int NlsItemCode::*from, int NlsItemCode::*to)
{
  for (const NlsItemCode &c : nlsItemCodes)
    if (item == c.*from)
      return c.*to;
  return item;
}

}  // namespace

int LinuxToVorixNlsVal(int item)
{
  return mapNlsVal(item, &NlsItemCode::host, &NlsItemCode::portable);
}

int VorixToLinuxNlsVal(int item)
{
  return mapNlsVal(item, &NlsItemCode::portable, &NlsItemCode::host);
}
