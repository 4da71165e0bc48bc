#include "qx/pc/pcRules.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/pc/fc/fcNew.h"
#include "qx/pc/sql/SQL.h"
#include "qx/pc/sql/sqlQueryRep.h"
#include "qx/pc/sql/sqlStatusArea.h"

#define PC_NEW new (__FILE__, __LINE__, 0)

namespace {

// "SELECT " ahead of a weight expression: its errors are moved back by
// this many bytes.
const char SelectPrefix[] = "SELECT ";
const int SelectPrefixLength = sizeof(SelectPrefix) - 1;

}  // namespace

pcQuery::pcQuery(sqlDatabase *database, sqlStatusArea *status)
  : q(PC_NEW sqlQueryRep(database, status))
{
}

pcQuery::~pcQuery()
{
  delete q;
}

pcRules::pcRules(sqlDatabase &db, sqlStatusArea &sa)
  : database(db), status(sa), adapter(), lexer(&db, &adapter), used(false), version(1), stgRules(8, 8),
    otherRules(8, 8), owned()
{
}

pcRules::~pcRules()
{
  while (!owned.empty())
    delete owned.head();
}

int pcRules::checkRules(const char *text, int length)
{
  // The rules keep pointers into the lexer's texts: one text per pcRules.
  LOGASSERT(!used);
  used = true;
  if (tokenizePolicySet(text, length) != 0)
    return -1;
  return parse_expression() != 0 ? -1 : 0;
}

int pcRules::tokenizePolicySet(const char *text, int length)
{
  int rc = lexer.tokenize(text, length);
  if (rc == 0)
    return 0;
  int code;
  switch (rc) {
    case sqlLex::BadNumber: code = -309; break;
    case sqlLex::BadStringChar: code = -310; break;
    case sqlLex::BadQualifiedName: code = -311; break;
    case sqlLex::NameTooLong: code = -313; break;
    case sqlLex::Unterminated: code = -314; break;
    default: code = -308; break;
  }
  logBadToken(code);
  return -1;
}

int pcRules::parsePolicySet()
{
  lexer.reset();
  return pcRules_parsePolicySet(this);
}

int pcRules::parse_expression()
{
  int result = parsePolicySet();
  if (result == Accepted)
    return status.getSQLRC() < 0 ? -1 : 0;
  int code;
  int current = lexer.getCurrent();
  if (result == StackOverflow) {
    code = -300;
  } else if (current >= lexer.getCount()) {
    code = -307;
  } else {
    switch (lexer.getClass(current)) {
      case sqlLexToken::Keyword: code = -301; break;
      case sqlLexToken::Name: code = -303; break;
      case sqlLexToken::EnumTypeName: code = -302; break;
      case sqlLexToken::Literal: code = -304; break;
      case sqlLexToken::Operator: code = -305; break;
      default: code = -306; break;
    }
  }
  logError(code, current);
  return -1;
}

void pcRules::logBadToken(int code)
{
  int offset = 0, length = 0;
  const char *text = lexer.getBadToken(&offset, &length);
  status.installError(code, offset, length, fcString(text));
}

void pcRules::logError(int code, int token)
{
  if (token < 0 || token >= lexer.getCount()) {
    const char *source = lexer.getSourcePtr();
    status.installError(code, source != nullptr ? (int)strlen(source) : 0, 0, fcString(""));
    return;
  }
  status.installError(code, lexer.getOffset(token), lexer.getLength(token),
                      fcString(lexer.getValue(token)));
}

int pcRules::lexNext(int *value)
{
  return lexer.next(value);
}

void pcRules::moveError(int offset)
{
  if (offset < 0)
    offset = 0;
  sqlStatusArea moved;
  moved.installError(status.getSQLRC(), offset, status.getLength(), fcString(status.getParm1()),
                     fcString(status.getParm2()), fcString(status.getParm3()),
                     fcString(status.getParm4()), fcString(status.getParm5()));
  status = moved;
}

bool pcRules::number(int literal, int *out)
{
  const char *text = lexer.getValue(literal);
  char *end = nullptr;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  // The lexer gave an integer literal; one beyond an int is refused rather
  // than cut.
  if (errno != 0 || end == text || *end != '\0' || v < -2147483647LL - 1 || v > 2147483647LL) {
    logError(-309, literal);
    return false;
  }
  *out = (int)v;
  return true;
}

bool pcRules::versionClause(int literal)
{
  int v = 0;
  if (!number(literal, &v))
    return false;
  if (v != 1) {
    logError(-800, literal);
    return false;
  }
  version = 1;
  return true;
}

pcRuleName *pcRules::ruleName(int literal)
{
  return own(PC_NEW pcRuleName(literal >= 0 ? lexer.getValue(literal) : ""));
}

pcObjIdList *pcRules::nameList(pcObjIdList *list, int literal)
{
  if (list == nullptr)
    return own(PC_NEW pcObjIdList(lexer.getValue(literal)));
  list->push_back(lexer.getValue(literal));
  return list;
}

pcArray *pcRules::replicateClause(int data, int meta)
{
  int d = -1, m = -1;
  if (!number(data, &d) || (meta >= 0 && !number(meta, &m)))
    return nullptr;
  return own(PC_NEW pcArray(d, m));
}

pcArray *pcRules::thresholdClause(int high, int low, int firstToken, int lastToken)
{
  int h = -1, l = -1;
  if ((high >= 0 && !number(high, &h)) || (low >= 0 && !number(low, &l)))
    return nullptr;
  pcTerminals *weight = firstToken >= 0 ? span(firstToken, lastToken) : nullptr;
  return own(PC_NEW pcArray(-1, h, l, weight));
}

pcTerminals *pcRules::span(int from, int to)
{
  pcTerminals *s = own(PC_NEW pcTerminals(lexer, from));
  s->add(lexer, to);
  return s;
}

pcQuery *pcRules::prepareSearch(pcTerminals *s, const char *table)
{
  int begin = s->begin(), end = s->end();
  delete s;
  pcQuery *q = own(PC_NEW pcQuery(&database, &status));
  if (q->query() == nullptr) {
    delete q;
    return nullptr;
  }
  if (q->query()->prepareSearch("VESK", table, lexer.getSourcePtr() + begin, end - begin,
                                SQL::MathRound) != 0) {
    moveError(status.getOffset() + begin);
    delete q;
    return nullptr;
  }
  return q;
}

pcQuery *pcRules::prepareExpr(pcTerminals *s, const char *table)
{
  int begin = s->begin(), end = s->end();
  delete s;
  pcQuery *q = own(PC_NEW pcQuery(&database, &status));
  if (q->query() == nullptr) {
    delete q;
    return nullptr;
  }
  fcString text(SelectPrefix);
  text.append(lexer.getSourcePtr() + begin, end - begin);
  text += " FROM ";
  text += table;
  if (q->query()->prepare("VESK", text.text(), text.length(), SQL::MathRound) != 0) {
    moveError(begin + status.getOffset() - SelectPrefixLength);
    delete q;
    return nullptr;
  }
  return q;
}

pcQuery *pcRules::whenClause(int whenToken, int lastToken)
{
  return prepareSearch(span(whenToken, lastToken), "EMPTY");
}

bool pcRules::prepareWhere(pcTerminals *where, const char *table, pcQuery **out)
{
  *out = nullptr;
  if (where == nullptr)
    return true;
  *out = prepareSearch(where, table);
  return *out != nullptr;
}

bool pcRules::prepareWeight(pcArray *from, pcQuery **out)
{
  *out = nullptr;
  if (from == nullptr || from->span == nullptr)
    return true;
  pcTerminals *weight = from->span;
  from->span = nullptr;
  *out = prepareExpr(weight, "FILE_ALL");
  return *out != nullptr;
}

bool pcRules::placementRule(pcRuleName *name, int pool, pcArray *replicate, pcObjIdList *filesets,
                            pcTerminals *where)
{
  pcQuery *whereQuery = nullptr;
  if (!prepareWhere(where, "FILE_PLACEMENT", &whereQuery))
    return false;
  int data = replicate != nullptr ? replicate->v[0] : -1;
  int meta = replicate != nullptr ? replicate->v[1] : -1;
  pcRule *rule = own(PC_NEW pcStgPoolRule(name, lexer.getValue(pool), data, meta, filesets,
                                           whereQuery));
  delete replicate;
  stgRules.insert(stgRules.entries(), rule);
  return true;
}

bool pcRules::migrationRule(pcRuleName *name, pcQuery *when, pcArray *from, int pool, int limit,
                            pcArray *replicate, pcObjIdList *filesets, pcTerminals *where)
{
  pcQuery *whereQuery = nullptr, *weightQuery = nullptr;
  if (!prepareWhere(where, "FILE_ALL", &whereQuery) || !prepareWeight(from, &weightQuery))
    return false;
  int fromToken = from != nullptr ? from->v[0] : -1;
  pcRule *rule = own(PC_NEW pcMigrateRule(
    name, lexer.getValue(pool), limit, filesets, whereQuery,
    replicate != nullptr ? replicate->v[0] : -1, replicate != nullptr ? replicate->v[1] : -1, when,
    fromToken >= 0 ? lexer.getValue(fromToken) : "", from != nullptr ? from->v[1] : -1,
    from != nullptr ? from->v[2] : -1, weightQuery));
  delete replicate;
  delete from;
  otherRules.insert(otherRules.entries(), rule);
  return true;
}

bool pcRules::deletionRule(pcRuleName *name, pcQuery *when, pcArray *from, pcObjIdList *filesets,
                           pcTerminals *where)
{
  pcQuery *whereQuery = nullptr, *weightQuery = nullptr;
  if (!prepareWhere(where, "FILE_ALL", &whereQuery) || !prepareWeight(from, &weightQuery))
    return false;
  int fromToken = from != nullptr ? from->v[0] : -1;
  pcRule *rule = own(PC_NEW pcDeleteRule(
    name, filesets, whereQuery, when, fromToken >= 0 ? lexer.getValue(fromToken) : "",
    from != nullptr ? from->v[1] : -1, from != nullptr ? from->v[2] : -1, weightQuery));
  delete from;
  otherRules.insert(otherRules.entries(), rule);
  return true;
}

bool pcRules::exclusionRule(pcRuleName *name, pcQuery *when, int fromToken, pcObjIdList *filesets,
                            pcTerminals *where)
{
  pcQuery *whereQuery = nullptr;
  if (!prepareWhere(where, "FILE_ALL", &whereQuery))
    return false;
  pcRule *rule = own(PC_NEW pcExcludeRule(name, filesets, whereQuery, when,
                                          fromToken >= 0 ? lexer.getValue(fromToken) : ""));
  otherRules.insert(otherRules.entries(), rule);
  return true;
}
