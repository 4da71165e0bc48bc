#include "qx/cfgmgr/OptionChecks.h"

#include <langinfo.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/classes/basic/logAssert.h"

namespace {

const int kMaxChoices = 10;
const int kMaxElement = 1022;

// The number's text split into sign, digits and multiplier; false when it
// is not a number.  The digits are accumulated up to `limit`; *overP tells
// that they went beyond it.
bool parseNumber(const char *value, bool suffixes, unsigned long long limit, bool *negP,
                 unsigned long long *digitsP, unsigned long long *factorP, bool *overP)
{
  const char *p = value;
  *negP = false;
  if (*p == '-' || *p == '+')
    *negP = *p++ == '-';
  size_t n = strlen(p);
  *factorP = 1;
  if (suffixes && n > 0)
  {
    switch (p[n - 1])
    {
      case 'k':
      case 'K':
        *factorP = 1024;
        break;
      case 'm':
      case 'M':
        *factorP = 1048576;
        break;
      case 'g':
      case 'G':
        *factorP = 1073741824;
        break;
    }
    if (*factorP != 1)
      n--;
  }
  if (n == 0)
    return false;
  unsigned long long v = 0;
  *overP = false;
  for (size_t i = 0; i < n; i++)
  {
    if (p[i] < '0' || p[i] > '9')
      return false;
    if (!*overP)
    {
      v = v * 10 + static_cast<unsigned>(p[i] - '0');
      *overP = v > limit;
    }
  }
  *digitsP = v;
  return true;
}

// The common conversion; limit is the type's largest value.
Errno convert(const char *value, bool suffixes, bool rangeCheck, long long limit, long long min,
              long long max, long long *outP)
{
  bool neg, over;
  unsigned long long digits, factor;
  if (value == nullptr || !parseNumber(value, suffixes, static_cast<unsigned long long>(limit), &neg, &digits,
                                       &factor, &over))
    return E_INVAL;
  Errno tooBig = rangeCheck ? 34 : E_INVAL;
  if (over)
    return tooBig;
  if (digits == 0 && neg)
    return E_INVAL;
  if (digits > static_cast<unsigned long long>(limit) / factor)
    return tooBig;
  long long v = static_cast<long long>(digits * factor);
  if (neg)
    v = -v;
  if (rangeCheck && (v < min || v > max))
    return 34;
  *outP = v;
  return E_OK;
}

}  // namespace

Errno validate_and_cvt_int(int sock, const char *option, const char *value, int *outP, unsigned suffixes,
                           unsigned rangeCheck, int min, int max, unsigned printErrors)
{
  long long v = 0;
  Errno err = convert(value, suffixes, rangeCheck, INT_MAX, min, max, &v);
  if (err == E_OK)
    *outP = static_cast<int>(v);
  else if (printErrors && err == E_INVAL)
    (void)printCLEM(sock, CLEM_BAD_VALUE, value, option);
  else if (printErrors)
    (void)printCLEM(sock, CLEM_RANGE, value, option, min, max);
  return err;
}

Errno validate_and_cvt_int64(int sock, const char *option, const char *value, long long *outP,
                             unsigned suffixes, unsigned rangeCheck, long long min, long long max,
                             unsigned printErrors)
{
  long long v = 0;
  Errno err = convert(value, suffixes, rangeCheck, LLONG_MAX, min, max, &v);
  if (err == E_OK)
    *outP = v;
  else if (printErrors && err == E_INVAL)
    (void)printCLEM(sock, CLEM_BAD_VALUE, value, option);
  else if (printErrors)
    (void)printCLEM(sock, CLEM_RANGE64, value, option, min, max);
  return err;
}

Errno validate_and_cvt_str_choice(int sock, const char *option, const char *value, int *indexP, ...)
{
  const char *choices[kMaxChoices + 1] = {};
  va_list ap;
  va_start(ap, indexP);
  int n = 0;
  for (const char *c = va_arg(ap, const char *); c != nullptr; c = va_arg(ap, const char *))
  {
    LOGASSERT_RC(n < kMaxChoices, n, 0);
    choices[n++] = c;
  }
  va_end(ap);
  for (int i = 0; i < n; i++)
    if (value != nullptr && strcasecmp(value, choices[i]) == 0)
    {
      *indexP = i;
      return E_OK;
    }
  *indexP = -1;
  // The list as printCLEM takes it: the name, the choices, a null.
  const char *c[kMaxChoices + 1] = {};
  memcpy(c, choices, sizeof c);
  if (option != nullptr)
    (void)printCLEM(sock, CLEM_OPT_CHOICE_ERR, option, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7],
                    c[8], c[9], nullptr);
  else
    (void)printCLEM(sock, CLEM_KWD_CHOICE_ERR, value, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7],
                    c[8], c[9], nullptr);
  return E_INVAL;
}

Errno validate_and_cvt_no_yes(int sock, const char *option, const char *value, int *outP)
{
  char *no = nullptr, *yes = nullptr;
  Errno err = get_std_nls_str(sock, NOSTR, &no);
  if (err == E_OK)
    err = get_std_nls_str(sock, YESSTR, &yes);
  if (err == E_OK)
  {
    if (value != nullptr && (strcasecmp(value, no) == 0 || strcasecmp(value, "no") == 0))
      *outP = 0;
    else if (value != nullptr && (strcasecmp(value, yes) == 0 || strcasecmp(value, "yes") == 0))
      *outP = 1;
    else
    {
      (void)eprintf(sock, 1, 285, "Value for option '%s' is incorrect.  Valid values are %s, %s.\n", option,
                    no, yes);
      err = E_INVAL;
    }
  }
  free(no);
  free(yes);
  return err;
}

Errno dup_opt_chk(int sock, unsigned *seenP, const char *option, CmdUsageRoutine usage, const char *progName,
                  int remaining)
{
  Errno err = E_OK;
  if (*seenP == 1)
  {
    (void)printCLEM(sock, CLEM_OPT_TWICE, option);
    err = E_INVAL;
  }
  else
  {
    *seenP = 1;
    if (remaining != -1 && remaining <= 1)
    {
      (void)printCLEM(sock, CLEM_VALUE_MISSING, option);
      err = E_INVAL;
    }
  }
  if (err != E_OK && usage != nullptr)
    usage(sock, progName);
  return err;
}

Errno deviceArgsCheck(int sock, const StripeGroup *sgP, int argc, int minArgs, CmdUsageRoutine usage,
                     const char *progName)
{
  if (sgP == nullptr)
  {
    if (argc < 2)
      (void)printCLEM(sock, CLEM_NO_DEVICE);
    usage(sock, progName);
    return 19;
  }
  if (argc < minArgs)
  {
    (void)printCLEM(sock, CLEM_TOO_FEW_ARGS);
    usage(sock, progName);
    return 216;
  }
  return E_OK;
}

Errno ParseStringToList(const char *text, char separator, StringList **listP)
{
  *listP = nullptr;
  StringList *head = nullptr, **tailPP = &head;
  char elem[kMaxElement + 1];
  size_t len = 0;
  Errno err = E_OK;
  for (const char *p = text;; p++)
  {
    bool end = *p == '\0';
    if (!end && *p == separator && p[1] == separator)
      p++;  // one separator character inside the element
    else if (end || *p == separator)
    {
      if (len == 0)
      {
        err = E_INVAL;
        break;
      }
      StringList *e = StringList::newElement(elem, static_cast<uint32_t>(len));
      if (e == nullptr)
      {
        err = E_NOMEM;
        break;
      }
      *tailPP = e;
      tailPP = &e->next;
      len = 0;
      if (end)
        break;
      continue;
    }
    if (len == kMaxElement)
    {
      err = 86;
      break;
    }
    elem[len++] = *p;
  }
  if (err != E_OK)
  {
    StringList::freeList(head);
    return err;
  }
  *listP = head;
  return E_OK;
}
