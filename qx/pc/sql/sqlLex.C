#include "qx/pc/sql/sqlLex.h"

#include <ctype.h>
#include <limits.h>
#include <string.h>

#include <algorithm>

#include "qx/pc/fc/fcCLocale.h"
#include "qx/pc/fc/fcNew.h"
#include "qx/pc/fc/fcUnicodeStr.h"
#include "qx/pc/sql/SQL.h"
#include "qx/pc/sql/sqlDatabase.h"
#include "qx/pc/sql/sqlLexAdapter.h"

namespace {

const int HeapBlock = 250;
const int MaxKeywordLength = 32;

bool isAlpha(char c)
{
  return isalpha_l((unsigned char)c, fcCLocale());
}

bool lexIsDigit(char c)
{
  return c >= '0' && c <= '9';
}

bool isSpace(char c)
{
  return c != '\0' && isspace_l((unsigned char)c, fcCLocale());
}

bool isPrint(char c)
{
  return isprint_l((unsigned char)c, fcCLocale());
}

// A name part starts with a letter or one of # $ @ and goes on with
// letters, digits and _ # $ @.
bool isNameStart(char c)
{
  return isAlpha(c) || c == '#' || c == '$' || c == '@';
}

bool isNameChar(char c)
{
  return isNameStart(c) || lexIsDigit(c) || c == '_';
}

bool isHexDigit(char c)
{
  return c != '\0' && strchr("0123456789abcdefABCDEF", c) != nullptr;
}

struct Operator
{
  const char *text;
  sqlLex::LexerToken kind;
};

// Two-character operators before one-character ones.
const Operator Operators[] = {
  {"**", sqlLex::Power},       {"==", sqlLex::Equals},     {"<>", sqlLex::NotEqual},
  {"^=", sqlLex::NotEqual},    {"!=", sqlLex::NotEqual},   {"<=", sqlLex::LessEqual},
  {"^>", sqlLex::LessEqual},   {"!>", sqlLex::LessEqual},  {">=", sqlLex::GreaterEqual},
  {"^<", sqlLex::GreaterEqual}, {"!<", sqlLex::GreaterEqual}, {"||", sqlLex::Concatenation},
  {"=", sqlLex::Equals},       {"<", sqlLex::Less},        {">", sqlLex::Greater},
  {"+", sqlLex::Plus},         {"-", sqlLex::Minus},       {"*", sqlLex::Asterisk},
  {"/", sqlLex::Slash},        {"%", sqlLex::Percent},     {"(", sqlLex::LeftParen},
  {")", sqlLex::RightParen},   {",", sqlLex::Comma},
};

}  // namespace

sqlLex::sqlLex(sqlDatabase *db, sqlLexAdapter *ad)
  : database(db),
    adapter(ad != nullptr ? ad : s_adP),
    source(),
    scratch(0),
    cursor(0),
    error(0),
    badText(),
    badOffset(0),
    badLength(0),
    maxIdLength(db != nullptr ? db->getMaxIdentifierLength() : INT_MAX),
    tokens(32, 0),
    current(-1),
    heap(HeapBlock, HeapBlock),
    keywords(nullptr),
    keywordCount(0)
{
  keywordCount = adapter->keyWordsSize();
  keywords = new (__FILE__, __LINE__, 0) KeyWord2Token[keywordCount > 0 ? keywordCount : 1];
  const KeyWord2Token *k = adapter->keyWordsBegin();
  for (int i = 0; i < keywordCount && k != adapter->keyWordsEnd(); i++, k = adapter->keyWordsNext(k))
    keywords[i] = *k;
  std::sort(keywords, keywords + keywordCount, [](const KeyWord2Token &a, const KeyWord2Token &b) {
    return strcmp(a.keyword, b.keyword) < 0;
  });
  for (int kind = 0; kind < LexerTokenCount; kind++)
    tokenMap[kind] = adapter->parserToken((LexerToken)kind);
}

sqlLex::~sqlLex()
{
  clear();
  delete[] keywords;
}

void sqlLex::clear()
{
  for (int i = 0; i < tokens.entries(); i++)
    delete static_cast<sqlLexToken *>(tokens.at(i));
  tokens.clear();
  heap.reset(HeapBlock);
  source = "";
  scratch.reset();
  error = 0;
  badText = "";
  badOffset = badLength = 0;
  current = -1;
}

int sqlLex::tokenize(const char *text, int length)
{
  clear();
  if (text == nullptr || length < 0)
    length = 0;
  source.set(text, length);
  scratch.setCapacity(length + 1, fcBuffer::Discard);
  cursor = 0;
  // An embedded zero byte ends the text.
  while (error == 0 && source.text()[cursor] != '\0')
    scanToken();
  current = -1;
  return error;
}

int sqlLex::next(int *value)
{
  if (current < getCount())
    current++;
  if (current >= getCount()) {
    current = getCount();
    return 0;
  }
  if (value != nullptr)
    *value = current;
  return token(current)->tag;
}

int sqlLex::reset()
{
  current = -1;
  return 0;
}

const sqlLexToken *sqlLex::token(int i) const
{
  return static_cast<const sqlLexToken *>(tokens.at(i));
}

int sqlLex::getTag(int i) const
{
  return token(i) != nullptr ? token(i)->tag : 0;
}

int sqlLex::getClass(int i) const
{
  return token(i) != nullptr ? token(i)->cls : sqlLexToken::Name;
}

int sqlLex::getOffset(int i) const
{
  if (token(i) != nullptr)
    return token(i)->offset;
  return i < 0 ? 0 : source.length();
}

int sqlLex::getLength(int i) const
{
  return token(i) != nullptr ? token(i)->length : 0;
}

const char *sqlLex::getValue(int i) const
{
  return token(i) != nullptr ? token(i)->value : "";
}

int sqlLex::getPrecision(int i) const
{
  const sqlLexToken *t = token(i);
  return t != nullptr && t->detailKind == sqlLexToken::NumberDetail ? t->precision : 0;
}

int sqlLex::getScale(int i) const
{
  const sqlLexToken *t = token(i);
  return t != nullptr && t->detailKind == sqlLexToken::NumberDetail ? t->scale : 0;
}

const char *sqlLex::getHighName(int i) const
{
  const sqlLexToken *t = token(i);
  return t != nullptr && t->detailKind == sqlLexToken::NameDetail ? t->part[0] : "";
}

const char *sqlLex::getMiddleName(int i) const
{
  const sqlLexToken *t = token(i);
  return t != nullptr && t->detailKind == sqlLexToken::NameDetail ? t->part[1] : "";
}

const char *sqlLex::getLowName(int i) const
{
  const sqlLexToken *t = token(i);
  return t != nullptr && t->detailKind == sqlLexToken::NameDetail ? t->part[2] : "";
}

const char *sqlLex::getEnumTypeName(int i) const
{
  const sqlLexToken *t = token(i);
  return t != nullptr && t->detailKind == sqlLexToken::EnumDetail ? t->part[0] : "";
}

const char *sqlLex::getEnumValueName(int i) const
{
  const sqlLexToken *t = token(i);
  return t != nullptr && t->detailKind == sqlLexToken::EnumDetail ? t->part[1] : "";
}

const char *sqlLex::getBadToken(int *offset, int *length) const
{
  if (offset != nullptr)
    *offset = badOffset;
  if (length != nullptr)
    *length = badLength;
  return badText.text();
}

sqlLexToken *sqlLex::addToken(int kind, int cls, int start, int end, const char *value)
{
  sqlLexToken *t = new (__FILE__, __LINE__, 0) sqlLexToken();
  t->tag = parserToken(kind);
  t->cls = cls;
  t->offset = start;
  t->length = end - start;
  t->value = value;
  t->detailKind = sqlLexToken::NoDetail;
  t->part[0] = t->part[1] = t->part[2] = "";
  t->precision = t->scale = 0;
  tokens.insert(tokens.entries(), t);
  cursor = end;
  return t;
}

void sqlLex::setBad(int code, int start, int end)
{
  error = code;
  badOffset = start;
  badLength = end - start;
  badText.set(source.text() + start, end - start);
  cursor = end;
}

int sqlLex::keyword(const char *upper, int n) const
{
  if (n < 2 || n > MaxKeywordLength)
    return -1;
  const KeyWord2Token *begin = keywords, *end = keywords + keywordCount;
  const KeyWord2Token *k = std::lower_bound(
    begin, end, upper, [](const KeyWord2Token &a, const char *w) { return strcmp(a.keyword, w) < 0; });
  return k != end && strcmp(k->keyword, upper) == 0 ? k->token : -1;
}

const char *sqlLex::upperText(int start, int end)
{
  char *out = scratch.data();
  const char *src = source.text();
  for (int i = start; i < end; i++)
    out[i - start] = (char)toupper_l((unsigned char)src[i], fcCLocale());
  return heap.store(out, end - start);
}

int sqlLex::namePart(int i) const
{
  const char *src = source.text();
  while (isNameChar(src[i]))
    i++;
  return i;
}

void sqlLex::scanToken()
{
  const char *src = source.text();
  int unterminated = 0;
  int start = (int)(adapter->skipWhitespace(src + cursor, &unterminated, nullptr) - src);
  if (unterminated) {
    // The bad token runs from before the blanks to the end of the text.
    setBad(Unterminated, cursor, source.length());
    return;
  }
  cursor = start;
  char c = src[start];
  if (c == '\0')
    return;
  if ((c == 'X' || c == 'x') && src[start + 1] == '\'')
    return scanDelimited(start, start + 1, HexString);
  if ((c == 'N' || c == 'n') && src[start + 1] == '\'')
    return scanDelimited(start, start + 1, NationalString);
  if (c == '\'')
    return scanDelimited(start, start, CharacterString);
  if (c == '"')
    return scanDelimited(start, start, Identifier);
  if (isNameStart(c))
    return scanName(start);
  if (lexIsDigit(c) || (c == '.' && lexIsDigit(src[start + 1])))
    return scanNumber(start);
  if (scanOperator(start))
    return;
  int end = start;
  while (src[end] != '\0' && !isSpace(src[end]))
    end++;
  setBad(BadCharacter, start, end);
}

void sqlLex::scanDelimited(int start, int quoteAt, int kind)
{
  const char *src = source.text();
  char quote = src[quoteAt];
  char *out = scratch.data();
  int n = 0, i = quoteAt + 1, firstBad = -1;
  bool bad = false;
  for (;;) {
    char c = src[i];
    if (c == '\0') {
      setBad(Unterminated, start, firstBad >= 0 ? firstBad : i);
      return;
    }
    if (c == quote) {
      if (src[i + 1] != quote) {
        i++;
        break;
      }
      out[n++] = quote;
      i += 2;
      continue;
    }
    if (kind == HexString) {
      bad = bad || !isHexDigit(c);
    } else if (SQL::unicodeBehavior == 0 && !isPrint(c)) {
      bad = true;
      if (firstBad < 0)
        firstBad = i;
    }
    out[n++] = c;
    i++;
  }
  if (bad) {
    setBad(BadStringChar, start, firstBad >= 0 ? firstBad : i);
    return;
  }
  const char *value = heap.store(out, n);
  if (SQL::unicodeBehavior > 0 && kind != HexString && memchr(out, '&', (size_t)n) != nullptr &&
      std::none_of(out, out + n, [](char b) { return (unsigned char)b > 0x80; })) {
    // XML character references, written back as UTF-8.
    fcUnicodeStr u;
    u.fromXMLChar(out, n);
    fcString utf8;
    u.toStr(utf8);
    value = heap.store(utf8.text(), utf8.length());
  }
  // A delimited identifier keeps its case and takes the identifier tag.
  addToken(kind, sqlLexToken::Literal, start, i, value);
}

void sqlLex::scanName(int start)
{
  const char *src = source.text();
  int e1 = namePart(start);
  auto badRun = [&](int code, const char *extra) {
    int end = start;
    while (isNameChar(src[end]) || (src[end] != '\0' && strchr(extra, src[end]) != nullptr))
      end++;
    setBad(code, start, end);
  };
  if (e1 - start > maxIdLength)
    return setBad(NameTooLong, start, e1);

  if (src[e1] == ':') {
    // TYPE::VALUE
    int v = e1 + 2;
    if (src[e1 + 1] != ':' || !isNameStart(src[v]))
      return badRun(BadQualifiedName, ":");
    int e2 = namePart(v);
    if (e2 - v > maxIdLength)
      return setBad(NameTooLong, v, e2);
    if (src[e2] == ':')
      return badRun(BadQualifiedName, ":");
    sqlLexToken *t = addToken(EnumLiteral, sqlLexToken::Literal, start, e2, upperText(start, e2));
    t->detailKind = sqlLexToken::EnumDetail;
    t->part[0] = upperText(start, e1);
    t->part[1] = upperText(v, e2);
    return;
  }

  if (src[e1] == '.') {
    const char *parts[3] = {upperText(start, e1), "", ""};
    int nParts = 1, end = e1;
    while (src[end] == '.') {
      int p = end + 1;
      if (src[p] == '*') {
        if (nParts > 2)
          return badRun(BadQualifiedName, ".*");
        parts[nParts++] = "*";
        end = p + 1;
        break;
      }
      if (nParts == 3 || !isNameStart(src[p]))
        return badRun(BadQualifiedName, ".*");
      int e = namePart(p);
      if (e - p > maxIdLength)
        return setBad(NameTooLong, p, e);
      parts[nParts++] = upperText(p, e);
      end = e;
    }
    bool star = parts[nParts - 1][0] == '*';
    int kind = nParts == 2 ? (star ? TwoPartStar : TwoPartName) : (star ? ThreePartStar : ThreePartName);
    sqlLexToken *t = addToken(kind, sqlLexToken::Name, start, end, upperText(start, end));
    t->detailKind = sqlLexToken::NameDetail;
    // A two-part name has no high part.
    t->part[0] = nParts == 3 ? parts[0] : "";
    t->part[1] = nParts == 3 ? parts[1] : parts[0];
    t->part[2] = nParts == 3 ? parts[2] : parts[1];
    return;
  }

  const char *word = upperText(start, e1);
  int n = e1 - start;
  int kind = Identifier, cls = sqlLexToken::Name, tag = keyword(word, n);
  if (tag < 0 && database != nullptr) {
    if (database->getEnumTypeCode(word, n, nullptr) != -1) {
      kind = EnumTypeNameToken;
      cls = sqlLexToken::EnumTypeName;
    } else if (database->resolveEnumValueName(word, n, nullptr, nullptr) != 0) {
      kind = EnumValueName;
      cls = sqlLexToken::Literal;
    }
  }
  sqlLexToken *t = addToken(kind, cls, start, e1, word);
  if (tag >= 0) {
    t->tag = tag;
    t->cls = sqlLexToken::Keyword;
  }
  t->detailKind = sqlLexToken::NameDetail;
  t->part[2] = word;
}

void sqlLex::scanNumber(int start)
{
  const char *src = source.text();
  int i = start, kind = IntegerLiteral, scale = 0;
  while (lexIsDigit(src[i]))
    i++;
  int intDigits = i - start;
  bool bad = false;
  if (src[i] == '.') {
    kind = DecimalLiteral;
    i++;
    while (lexIsDigit(src[i])) {
      i++;
      scale++;
    }
    if (intDigits == 0 && src[i] == '.')
      bad = true;
  }
  int mantissaEnd = i;
  if (!bad && (src[i] == 'e' || src[i] == 'E')) {
    kind = ApproximateLiteral;
    i++;
    if (src[i] == '+' || src[i] == '-')
      i++;
    int digits = i;
    while (lexIsDigit(src[i]))
      i++;
    bad = i == digits;
  }
  if (bad || isNameChar(src[i]) || src[i] == '.') {
    while (isNameChar(src[i]) || src[i] == '.')
      i++;
    return setBad(BadNumber, start, i);
  }
  if (kind == IntegerLiteral) {
    // Beyond 2147483647 an integer is a decimal of scale 0.
    int first = start;
    while (first < mantissaEnd - 1 && src[first] == '0')
      first++;
    int n = mantissaEnd - first;
    if (n > 10 || (n == 10 && strncmp(src + first, "2147483647", 10) > 0))
      kind = DecimalLiteral;
  }
  sqlLexToken *t = addToken(kind, sqlLexToken::Literal, start, i, heap.store(src + start, i - start));
  t->detailKind = sqlLexToken::NumberDetail;
  t->precision = intDigits + scale;
  t->scale = scale;
}

bool sqlLex::scanOperator(int start)
{
  const char *src = source.text();
  for (const Operator &op : Operators) {
    int n = (int)strlen(op.text);
    if (strncmp(src + start, op.text, (size_t)n) != 0)
      continue;
    int cls = op.kind >= LeftParen ? sqlLexToken::Punctuation : sqlLexToken::Operator;
    addToken(op.kind, cls, start, start + n, heap.store(op.text, n));
    return true;
  }
  return false;
}
