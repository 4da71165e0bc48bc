#include "qx/cfgmgr/CmdPrintFormat.h"

#include <stdio.h>
#include <string.h>

#include "qx/cfgmgr/CmdRecords.h"

namespace {

bool isIntLetter(char c)
{
  return strchr("diouxXc", c) != nullptr;
}
bool isDoubleLetter(char c)
{
  return strchr("eEfgG", c) != nullptr;
}

// What an item of this conversion is on the wire.
CmdPrintItem::Type itemType(const CmdConversion &c)
{
  if (c.letter == 's')
    return CmdPrintItem::STRING;
  if (isDoubleLetter(c.letter))
    return CmdPrintItem::DOUBLE;
  if (c.letter != 'c' && c.longs > 0)
    return CmdPrintItem::INT64;
  return CmdPrintItem::INT;
}

// Appends n bytes when they fit; remembers that something did not.
struct Builder
{
  char *buf;
  unsigned size;
  unsigned at;
  bool overflow = false;
  void put(const void *p, unsigned n)
  {
    if (overflow || n > size - at)
    {
      overflow = true;
      return;
    }
    memcpy(buf + at, p, n);
    at += n;
  }
  void put32(uint32_t v)
  {
    uint32_t be = HostToBe32(v);
    put(&be, 4);
  }
  void put64(uint64_t v)
  {
    uint64_t be = HostToBe64(v);
    put(&be, 8);
  }
};

// Appends one conversion printed by the C library; false when its text
// would be unreasonably long (a width from the peer is not trusted).
template <typename T>
bool appendFormatted(std::string *outP, const std::string &spec, T value)
{
  const int kMaxPiece = 65536;
  int n = snprintf(nullptr, 0, spec.c_str(), value);
  if (n < 0 || n > kMaxPiece)
    return false;
  size_t at = outP->size();
  outP->resize(at + static_cast<size_t>(n) + 1);
  snprintf(outP->data() + at, static_cast<size_t>(n) + 1, spec.c_str(), value);
  outP->resize(at + static_cast<size_t>(n));
  return true;
}

}  // namespace

Errno cmdParseConversion(const char *p, bool allowPositional, CmdConversion *convP)
{
  CmdConversion c = {0, 0, 0, nullptr};
  const char *q = p + 1;
  if (*q == '%')
  {
    c.letter = '%';
    c.end = q + 1;
    *convP = c;
    return E_OK;
  }
  // "%n$": digits followed by '$'.
  if (*q >= '1' && *q <= '9')
  {
    const char *d = q;
    int n = 0;
    while (*d >= '0' && *d <= '9' && n < 10000)
      n = n * 10 + (*d++ - '0');
    if (*d == '$')
    {
      if (!allowPositional)
        return E_BADMSG;
      c.position = n;
      q = d + 1;
    }
  }
  int shorts = 0;
  for (;; q++)
  {
    char ch = *q;
    if (ch == '\0' || ch == '%')
      return E_BADMSG;
    if (strchr("-+ #0'.123456789", ch) != nullptr)
    {
      if (shorts || c.longs)
        return E_BADMSG;  // a size before the width
      continue;
    }
    if (ch == 'h')
    {
      if (c.longs || ++shorts > 2)
        return E_BADMSG;
      continue;
    }
    if (ch == 'l')
    {
      if (shorts || ++c.longs > 2)
        return E_BADMSG;
      continue;
    }
    if (isIntLetter(ch) || isDoubleLetter(ch) || ch == 's')
    {
      if ((ch == 'c' || ch == 's' || isDoubleLetter(ch)) && (shorts || c.longs))
        return E_BADMSG;
      c.letter = ch;
      c.end = q + 1;
      *convP = c;
      return E_OK;
    }
    return E_BADMSG;  // %n, '*', %p, %z, ... and anything else
  }
}

Errno remotePrintFormat(int kind, char *buf, unsigned size, int *lengthP, int answerLimit, int set,
                        int number, const char *format, va_list ap)
{
  size_t formatLen = strlen(format) + 1;
  if (size < sizeof(CmdPrintHead) || formatLen > size - sizeof(CmdPrintHead))
    return 7;
  CmdPrintHead head = {};
  head.magic = CMD_MAGIC;
  head.kind = static_cast<uint8_t>(kind);
  head.set.set(set);
  head.number.set(number);
  head.formatLen.set(static_cast<uint32_t>(formatLen));
  head.answerLimit.set(answerLimit);
  Builder b{buf, size, static_cast<unsigned>(sizeof head + formatLen)};
  memcpy(buf + sizeof head, format, formatLen);

  va_list args;
  va_copy(args, ap);
  Errno err = E_OK;
  uint32_t argLen = 0, strLen = 0;
  for (const char *p = format; *p != '\0';)
  {
    if (*p != '%')
    {
      p++;
      continue;
    }
    CmdConversion c;
    err = cmdParseConversion(p, false, &c);
    if (err != E_OK)
      break;
    p = c.end;
    if (c.letter == '%')
      continue;
    switch (itemType(c))
    {
      case CmdPrintItem::STRING:
      {
        const char *s = va_arg(args, const char *);
        if (s == nullptr)
          s = "(null)";
        uint32_t n = static_cast<uint32_t>(strlen(s) + 1);
        b.put32(n);
        b.put(s, n);
        argLen += 4;
        strLen += n;
        break;
      }
      case CmdPrintItem::DOUBLE:
      {
        double d = va_arg(args, double);
        uint64_t bits;
        memcpy(&bits, &d, sizeof bits);
        b.put64(bits);
        argLen += 8;
        break;
      }
      case CmdPrintItem::INT64:
      {
        int64_t v = c.longs == 1 ? va_arg(args, long) : va_arg(args, long long);
        b.put64(static_cast<uint64_t>(v));
        argLen += 8;
        break;
      }
      case CmdPrintItem::INT:
        b.put32(static_cast<uint32_t>(va_arg(args, int)));
        argLen += 4;
        break;
    }
  }
  va_end(args);
  if (err != E_OK)
    return err;
  if (b.overflow)
    return 7;
  head.argLen.set(argLen);
  head.strLen.set(strLen);
  memcpy(buf, &head, sizeof head);
  *lengthP = static_cast<int>(b.at);
  return E_OK;
}

Errno cmdDecodePrintItems(const char *format, const char *areaP, int argLen, int strLen,
                          std::vector<CmdPrintItem> *itemsP)
{
  itemsP->clear();
  if (argLen < 0 || strLen < 0)
    return E_BADMSG;
  const char *end = areaP + argLen + strLen;
  const char *at = areaP;
  int fixedSeen = 0, stringSeen = 0;
  for (const char *p = format; *p != '\0';)
  {
    if (*p != '%')
    {
      p++;
      continue;
    }
    CmdConversion c;
    Errno err = cmdParseConversion(p, false, &c);
    if (err != E_OK)
      return err;
    p = c.end;
    if (c.letter == '%')
      continue;
    CmdPrintItem item;
    item.type = itemType(c);
    switch (item.type)
    {
      case CmdPrintItem::STRING:
      {
        if (end - at < 4)
          return E_BADMSG;
        uint32_t n = LoadBe32(at);
        at += 4;
        fixedSeen += 4;
        // The length must fit what is left of the string bytes, and the
        // text ends with its NUL.
        if (n == 0 || n > static_cast<uint32_t>(strLen - stringSeen) || n > static_cast<uint32_t>(end - at) ||
            at[n - 1] != '\0')
          return E_BADMSG;
        item.s.assign(at, n - 1);
        at += n;
        stringSeen += static_cast<int>(n);
        break;
      }
      case CmdPrintItem::DOUBLE:
      case CmdPrintItem::INT64:
      {
        if (end - at < 8)
          return E_BADMSG;
        uint64_t v = LoadBe64(at);
        at += 8;
        fixedSeen += 8;
        if (item.type == CmdPrintItem::DOUBLE)
          memcpy(&item.d, &v, sizeof item.d);
        else
          item.i = static_cast<int64_t>(v);
        break;
      }
      case CmdPrintItem::INT:
        if (end - at < 4)
          return E_BADMSG;
        item.i = static_cast<int32_t>(LoadBe32(at));
        at += 4;
        fixedSeen += 4;
        break;
    }
    if (fixedSeen > argLen)
      return E_BADMSG;
    itemsP->push_back(std::move(item));
  }
  return E_OK;
}

Errno cmdRenderPrint(const char *text, const std::vector<CmdPrintItem> &items, std::string *outP)
{
  outP->clear();
  size_t next = 0;
  for (const char *p = text; *p != '\0';)
  {
    if (*p != '%')
    {
      outP->push_back(*p++);
      continue;
    }
    CmdConversion c;
    Errno err = cmdParseConversion(p, true, &c);
    if (err != E_OK)
      return err;
    if (c.letter == '%')
    {
      outP->push_back('%');
      p = c.end;
      continue;
    }
    size_t index = c.position > 0 ? static_cast<size_t>(c.position - 1) : next++;
    if (index >= items.size() || items[index].type != itemType(c))
      return E_BADMSG;
    const CmdPrintItem &item = items[index];
    // The conversion as one printf format of its own, without the "n$"
    // and with the size letters the decoded item needs.
    const char *specP = p + 1;
    if (c.position > 0)
      specP = strchr(specP, '$') + 1;
    std::string spec = "%";
    for (const char *q = specP; q < c.end - 1; q++)
      if (*q != 'l' && *q != 'h')
        spec.push_back(*q);
    bool ok;
    switch (item.type)
    {
      case CmdPrintItem::STRING:
        spec.push_back('s');
        ok = appendFormatted(outP, spec, item.s.c_str());
        break;
      case CmdPrintItem::DOUBLE:
        spec.push_back(c.letter);
        ok = appendFormatted(outP, spec, item.d);
        break;
      default:
        if (c.letter == 'c')
        {
          spec.push_back('c');
          ok = appendFormatted(outP, spec, static_cast<int>(item.i));
        }
        else
        {
          // Plain and h integers keep their 32 bits, unsigned conversions
          // included.
          long long v = item.i;
          if (item.type == CmdPrintItem::INT && strchr("ouxX", c.letter) != nullptr)
            v = static_cast<uint32_t>(item.i);
          spec += "ll";
          spec.push_back(c.letter);
          ok = appendFormatted(outP, spec, v);
        }
        break;
    }
    if (!ok)
      return E_BADMSG;
    p = c.end;
  }
  return E_OK;
}
