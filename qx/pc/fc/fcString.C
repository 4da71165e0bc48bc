#include "qx/pc/fc/fcString.h"

#include <string.h>

#include "qx/pc/fc/fcAlloc.h"
#include "qx/pc/fc/fcOutStream.h"

fcString::fcString(const char *t, Policy p) : buf(nullptr), pol(p)
{
  if (t != nullptr)
    set(t, (int)strlen(t));
}

fcString::fcString(const char *t, int n, Policy p) : buf(nullptr), pol(p)
{
  set(t, n);
}

fcString::fcString(const fcString &other, Policy p) : buf(nullptr), pol(p)
{
  *this = other;
}

fcString::~fcString()
{
  dropBuf();
}

fcString::Buffer *fcString::newBuf(int capacity, Disposition d) const
{
  Buffer *b = static_cast<Buffer *>(fcAlloc("qx/pc/fc/fcstring", 589,
                                            sizeof(Buffer) + (size_t)capacity + 1,
                                            fcAllocFail_Stop));
  b->capacity = capacity;
  b->refCount = 0;
  b->length = 0;
  if (d == Keep && buf != nullptr) {
    b->length = buf->length < capacity ? buf->length : capacity;
    memcpy(b->text(), buf->text(), (size_t)b->length);
  }
  b->text()[b->length] = '\0';
  return b;
}

void fcString::dropBuf()
{
  if (buf != nullptr && --buf->refCount <= 0)
    fcFree(buf);
  buf = nullptr;
}

void fcString::takeBuf(Buffer *b)
{
  if (b != nullptr)
    b->refCount++;
  dropBuf();
  buf = b;
}

bool fcString::reusable(int need, int enough) const
{
  if (pol == Shared)
    return exclusive() && buf->capacity == need;
  if (pol == PrivateReused)
    return buf != nullptr && buf->capacity >= enough;
  return false;
}

fcString &fcString::operator=(const fcString &other)
{
  if (&other == this)
    return *this;
  if (pol == Shared && other.pol == Shared)
    takeBuf(other.buf);
  else
    set(other.text(), other.length());
  return *this;
}

fcString &fcString::operator=(const char *t)
{
  return set(t, t != nullptr ? (int)strlen(t) : 0);
}

fcString &fcString::set(const char *t, int n)
{
  if (t == nullptr || n <= 0) {
    if (pol == Shared)
      dropBuf();
    else if (buf != nullptr) {
      buf->length = 0;
      buf->text()[0] = '\0';
    }
    return *this;
  }
  // The text may lie in the current buffer: it is copied before that
  // buffer goes.
  Buffer *b = reusable(n + 1, n) ? buf : newBuf(n + 1, Discard);
  memmove(b->text(), t, (size_t)n);
  b->length = n;
  b->text()[n] = '\0';
  if (b != buf)
    takeBuf(b);
  return *this;
}

fcString &fcString::append(const char *t, int n)
{
  if (t == nullptr || n <= 0)
    return *this;
  int len = length();
  int need = len + n + 1;
  Buffer *b = reusable(need, need) ? buf : newBuf(need, Keep);
  strncpy(b->text() + len, t, (size_t)n);
  b->length = len + n;
  b->text()[len + n] = '\0';
  if (b != buf)
    takeBuf(b);
  return *this;
}

fcString &fcString::operator+=(const fcString &other)
{
  return append(other.text(), other.length());
}

fcString &fcString::operator+=(const char *t)
{
  return append(t, t != nullptr ? (int)strlen(t) : 0);
}

fcString &fcString::operator+=(char c)
{
  return append(&c, 1);
}

char fcString::operator[](int i) const
{
  return i >= 0 && i < length() ? text()[i] : '\0';
}

fcString fcString::operator()(int i) const
{
  return (*this)(i, length() - i);
}

fcString fcString::operator()(int i, int n) const
{
  fcString s(nullptr, pol);
  if (i < 0 || i >= length() || n <= 0)
    return s;
  if (n > length() - i)
    n = length() - i;
  s.set(text() + i, n);
  return s;
}

int fcString::compare(const char *t) const
{
  return strcmp(text(), t != nullptr ? t : "");
}

int fcString::compare(const fcString &other) const
{
  return compare(other.text());
}

fcString &fcString::upper()
{
  ownCopy();
  for (int i = 0; i < length(); i++)
    if (buf->text()[i] >= 'a' && buf->text()[i] <= 'z')
      buf->text()[i] = (char)(buf->text()[i] - 'a' + 'A');
  return *this;
}

fcString &fcString::lower()
{
  ownCopy();
  for (int i = 0; i < length(); i++)
    if (buf->text()[i] >= 'A' && buf->text()[i] <= 'Z')
      buf->text()[i] = (char)(buf->text()[i] - 'A' + 'a');
  return *this;
}

fcString &fcString::fromNextToken(const char **cursor, int *remaining, char delimiter)
{
  if (cursor == nullptr || *cursor == nullptr || remaining == nullptr)
    return set(nullptr, 0);
  const char *p = *cursor;
  int left = *remaining;
  while (left > 0 && *p == delimiter) {
    p++;
    left--;
  }
  const char *start = p;
  while (left > 0 && *p != delimiter) {
    p++;
    left--;
  }
  *cursor = p;
  *remaining = left;
  return set(start, (int)(p - start));
}

fcString &fcString::escape(const fcString &specials, const fcString &escText)
{
  char e = escText[0];
  int len = length();
  const char *sp = specials.text();
  int spLen = specials.length();
  auto special = [&](char c) { return spLen > 0 && memchr(sp, c, (size_t)spLen) != nullptr; };
  bool any = false;
  for (int i = 0; i < len && !any; i++)
    any = text()[i] == e || special(text()[i]);
  if (!any)
    return *this;
  char *work = static_cast<char *>(
    fcAlloc("qx/pc/fc/fcstring", 532, 2 * (size_t)len + 2, fcAllocFail_Stop));
  int n = 0;
  for (int i = 0; i < len; i++) {
    char c = text()[i];
    if (c == e || special(c))
      work[n++] = e;
    work[n++] = c;
  }
  set(work, n);
  fcFree(work);
  return *this;
}

fcString &fcString::ownCopy()
{
  if (pol == Shared && buf != nullptr && buf->refCount >= 2)
    takeBuf(newBuf(buf->capacity, Keep));
  return *this;
}

fcString &fcString::setCapacity(int capacity, Disposition d)
{
  if (pol == PrivateReused)
    takeBuf(newBuf(capacity < 0 ? 0 : capacity, d));
  return *this;
}

int fcString::refCount() const
{
  return buf != nullptr ? buf->refCount : 1;
}

fcString &fcString::setPolicy(Policy p)
{
  if (p == pol)
    return *this;
  if (buf != nullptr)
    takeBuf(newBuf(buf->capacity, Keep));
  pol = p;
  return *this;
}

bool operator==(const fcString &a, const fcString &b) { return a.compare(b) == 0; }
bool operator!=(const fcString &a, const fcString &b) { return a.compare(b) != 0; }
bool operator<(const fcString &a, const fcString &b) { return a.compare(b) < 0; }
bool operator>(const fcString &a, const fcString &b) { return a.compare(b) > 0; }
bool operator<=(const fcString &a, const fcString &b) { return a.compare(b) <= 0; }
bool operator>=(const fcString &a, const fcString &b) { return a.compare(b) >= 0; }

fcOutStream &operator<<(fcOutStream &s, const fcString &str)
{
  return s << str.text();
}
