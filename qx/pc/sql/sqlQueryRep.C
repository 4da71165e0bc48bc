#include "qx/pc/sql/sqlQueryRep.h"

#include "qx/pc/fc/fcBufOutStream.h"
#include "qx/pc/fc/fcNew.h"
#include "qx/pc/fc/fcRC.h"
#include "qx/pc/sql/sqlFunction.h"
#include "qx/pc/sql/sqlIterator.h"
#include "qx/pc/sql/sqlLex.h"
#include "qx/pc/sql/sqlLexStd.h"
#include "qx/pc/sql/sqlStatusArea.h"
#include "qx/pc/sql/sqlTree.h"
#include "qx/pc/sql/sqlBaseTableIterator.h"
#include "qx/pc/sql/sqlParseRoot.h"
#include "qx/pc/sql/sqlSelectIterator.h"
#include "qx/pc/sql/sqlValueBase.h"

namespace {

const char *const Unknown = "unknown";

// The value's text form, cut to `limit` characters.
fcString valueText(const sqlValueBase *v, int limit)
{
  char text[sqlQueryRep::AssignTextLimit + 1];
  fcBufOutStream s(text, limit + 1);
  if (v != nullptr)
    v->toChar(s);
  return fcString(text, s.written());
}

// The value's type description, cut to 100 characters.
fcString typeText(const sqlValueBase *v)
{
  char text[sqlQueryRep::TypeTextLimit + 1];
  fcBufOutStream s(text, sizeof(text));
  if (v != nullptr)
    v->describeType(s);
  return fcString(text, s.written());
}

}  // namespace

sqlQueryRep::sqlQueryRep(sqlDatabase *db, sqlStatusArea *sa)
  : database(db),
    status(sa),
    mathMode(0),
    dateTimeFormat(SQL::ISO),
    lex(nullptr),
    defaultSchema(""),
    optimizationLevel(2),
    cancelled(0),
    randomState(0),
    currentDate(fcDate::Min),
    currentTime(fcTime::Min),
    timeZone(0),
    user(),
    projectColumns(nullptr),
    functionArgs(nullptr),
    groupByColumns(nullptr),
    orderByColumns(nullptr),
    whenClauses(nullptr),
    root(nullptr),
    searchCondition(nullptr),
    openFlag(0),
    // Without a fixed step the vectors double, so that binding stays
    // linear in the size of the statement.
    values(32, 0),
    functions(16, 0),
    iterators(8, 0)
{
  seedRandom(1);
}

sqlQueryRep::~sqlQueryRep()
{
  deleteBoundIterators();
  deleteBoundFunctions();
  deleteBoundValues();
  freeRecords();
  delete lex;
}

namespace {

template <typename R>
void freeChain(R *&head)
{
  while (head != nullptr) {
    R *r = head;
    head = r->chain;
    delete r;
  }
}

}  // namespace

sqlProjectColumn *sqlQueryRep::buildProjectColumn(sqlFunction *function, int aliasToken)
{
  sqlProjectColumn *r = new (__FILE__, __LINE__, 0)
    sqlProjectColumn{projectColumns, nullptr, function, -1, nullptr, nullptr, aliasToken};
  projectColumns = r;
  return r;
}

sqlProjectColumn *sqlQueryRep::buildStarColumn(int starToken, const char *schema,
                                               const char *table)
{
  sqlProjectColumn *r = new (__FILE__, __LINE__, 0)
    sqlProjectColumn{projectColumns, nullptr, nullptr, starToken, schema, table, -1};
  projectColumns = r;
  return r;
}

sqlFunctionArg *sqlQueryRep::buildFunctionArg(sqlFunction *function, sqlFunctionArg *next)
{
  sqlFunctionArg *r = new (__FILE__, __LINE__, 0) sqlFunctionArg{functionArgs, next, function};
  functionArgs = r;
  return r;
}

sqlGroupByColumn *sqlQueryRep::buildGroupByColumn(int token, sqlGroupByColumn *next)
{
  sqlGroupByColumn *r =
    new (__FILE__, __LINE__, 0) sqlGroupByColumn{groupByColumns, next, token};
  groupByColumns = r;
  return r;
}

sqlOrderByColumn *sqlQueryRep::buildOrderByColumn(int token, int order, sqlOrderByColumn *next)
{
  sqlOrderByColumn *r =
    new (__FILE__, __LINE__, 0) sqlOrderByColumn{orderByColumns, next, token, order};
  orderByColumns = r;
  return r;
}

sqlWhenClause *sqlQueryRep::buildWhenClause(int whenToken, sqlFunction *when, int thenToken,
                                            sqlFunction *result, sqlWhenClause *next)
{
  sqlWhenClause *r = new (__FILE__, __LINE__, 0)
    sqlWhenClause{whenClauses, next, whenToken, when, thenToken, result};
  whenClauses = r;
  return r;
}

void sqlQueryRep::freeRecords()
{
  freeChain(projectColumns);
  freeChain(functionArgs);
  freeChain(groupByColumns);
  freeChain(orderByColumns);
  freeChain(whenClauses);
}

void sqlQueryRep::setLexer(sqlLex *lexer)
{
  if (lexer != lex)
    delete lex;
  lex = lexer;
}

int sqlQueryRep::statusRC() const
{
  return status != nullptr ? status->getSQLRC() : 0;
}

int sqlQueryRep::parseStatement(const char *schema, const char *text, int length,
                                SQL::MathMode mode, sqlParseRoot *parseRoot)
{
  setLexer(new (__FILE__, __LINE__, 0) sqlLex(database));
  setDefaultSchema(schema);
  setMathMode(mode);
  if (tokenizeExpression(text, length) != 0)
    return -1;
  SqlParseArgs args = {database, this, lex, parseRoot, 0, 0, {}};
  if (checkParseErrors(sqlTree::parseSQL(&args)) != 0)
    return -1;
  // A query text where a condition is expected, or the reverse, is refused
  // at its first token rather than prepared as something else.
  bool isQuery = parseRoot->getIterator() != nullptr;
  if (isQuery != (parseRoot->getType() == sqlParseRoot::Query)) {
    logError(lex->getCount() == 0 ? -307 : -301, 0, "");
    return -1;
  }
  return 0;
}

int sqlQueryRep::preparePlan()
{
  sqlScope scope;
  if (root->prepare(&scope) != 0 || statusRC() < 0) {
    unprepare();
    return -1;
  }
  if (root->getEstimatedSize() > 1)
    logRC(3);
  return 0;
}

int sqlQueryRep::prepare(const char *schema, const char *text, int length, SQL::MathMode mode)
{
  unprepare();
  if (status != nullptr)
    status->clear();
  sqlParseRoot parseRoot(sqlParseRoot::Query);
  if (parseStatement(schema, text, length, mode, &parseRoot) != 0) {
    unprepare();
    return -1;
  }
  root = parseRoot.getIterator();
  optimizationLevel = parseRoot.getOptLevel();
  return preparePlan();
}

int sqlQueryRep::prepareSearch(const char *schema, const char *table, const char *text,
                               int length, SQL::MathMode mode)
{
  unprepare();
  if (status != nullptr)
    status->clear();
  if (length == 0) {
    setDefaultSchema(schema);
    setMathMode(mode);
    return 0;
  }
  sqlParseRoot parseRoot(sqlParseRoot::SearchCondition);
  if (parseStatement(schema, text, length, mode, &parseRoot) != 0) {
    unprepare();
    return -1;
  }
  const char *name = table != nullptr ? table : "";
  sqlIterator *base =
    new (__FILE__, __LINE__, 0) sqlBaseTableIterator(this, 0, getDefaultSchema(), name, name);
  searchCondition = parseRoot.getFunction();
  root = new (__FILE__, __LINE__, 0) sqlSelectIterator(this, -1, base, searchCondition, nullptr);
  optimizationLevel = 0;
  return preparePlan();
}

int sqlQueryRep::open(const fcDate &date, const fcTime &time, int zoneMinutes, const char *name)
{
  if (root == nullptr) {
    logRC(-201);
    return -1;
  }
  close();
  if (status != nullptr)
    status->clear();
  cancelled = 0;
  int zone = zoneMinutes <= -780 ? -779 : zoneMinutes > 780 ? 780 : zoneMinutes;
  setOpenContext(date, time, zone, name != nullptr ? name : "");
  if (root->execute() != 0 || statusRC() < 0) {
    root->cleanup();
    return -1;
  }
  openFlag = 1;
  return reset();
}

int sqlQueryRep::checkUsable()
{
  if (statusRC() < 0)
    return -1;
  if (!openFlag) {
    logRC(-202);
    return -1;
  }
  if (cancelled) {
    logRC(-421);
    return -1;
  }
  return 0;
}

int sqlQueryRep::reset()
{
  if (checkUsable() != 0)
    return -1;
  if (status != nullptr)
    status->clear();
  root->reset();
  return statusRC() < 0 ? -1 : 0;
}

int sqlQueryRep::fetch()
{
  if (checkUsable() != 0)
    return -1;
  int rc = root->fetch();
  if (rc > 0) {
    logRC(sqlStatusArea::NoMoreRows);
    return -1;
  }
  return statusRC() < 0 ? -1 : 0;
}

void sqlQueryRep::close()
{
  if (openFlag) {
    root->cleanup();
    user = "";
    openFlag = 0;
  }
  cancelled = 0;
}

void sqlQueryRep::unprepare()
{
  close();
  defaultSchema = "";
  mathMode = 0;
  dateTimeFormat = SQL::DateTimeFormat(0);
  optimizationLevel = 2;
  deleteBoundIterators();
  deleteBoundFunctions();
  deleteBoundValues();
  freeRecords();
  setLexer(nullptr);
  root = nullptr;
  searchCondition = nullptr;
}

int sqlQueryRep::getDegree() const
{
  return root != nullptr ? root->getDegree() : 0;
}

const char *sqlQueryRep::getColumnName(int i) const
{
  if (root == nullptr || i < 0 || i >= root->getDegree())
    return "";
  const sqlScopeInfo &info = root->getColumnInfo()[i];
  if (info.resultName != nullptr && info.resultName[0] != 0)
    return info.resultName;
  return info.columnName != nullptr ? info.columnName : "";
}

sqlValueBase *sqlQueryRep::getColumnValue(int i) const
{
  if (root == nullptr || i < 0 || i >= root->getDegree())
    return nullptr;
  return root->getColumnValue(i);
}

int sqlQueryRep::tokenizeExpression(const char *text, int length)
{
  int rc = lex->tokenize(text, length);
  if (fcRC::rc_handleRCFcn != nullptr)
    fcRC::rc_handleRCFcn(rc);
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

int sqlQueryRep::checkParseErrors(int parseResult)
{
  if (parseResult == sqlTree::Accepted)
    return status != nullptr && status->getSQLRC() < 0 ? -1 : 0;
  int current = lex->getCurrent();
  int code;
  if (parseResult == sqlTree::StackOverflow) {
    code = -300;
  } else if (current >= lex->getCount()) {
    code = -307;
  } else {
    switch (lex->getClass(current)) {
      case sqlLexToken::Keyword: code = -301; break;
      case sqlLexToken::EnumTypeName: code = -302; break;
      case sqlLexToken::Literal: code = -304; break;
      case sqlLexToken::Operator: code = -305; break;
      case sqlLexToken::Punctuation: code = -306; break;
      default: code = -303; break;
    }
  }
  logError(code, current, "");
  return -1;
}

int sqlQueryRep::bindValue(sqlValueBase *v)
{
  return values.store(v);
}

int sqlQueryRep::bindFunction(sqlFunction *f)
{
  return functions.store(f);
}

int sqlQueryRep::bindIterator(sqlIterator *it)
{
  return iterators.store(it);
}

void sqlQueryRep::unbindValue(int index)
{
  if (values.at(index) != nullptr)
    values[index] = nullptr;
}

void sqlQueryRep::unbindFunction(int index)
{
  if (functions.at(index) != nullptr)
    functions[index] = nullptr;
}

void sqlQueryRep::unbindIterator(int index)
{
  if (iterators.at(index) != nullptr)
    iterators[index] = nullptr;
}

void sqlQueryRep::deleteBoundValues()
{
  // Each value clears its own slot as it goes.
  for (int i = 0; i < values.slots(); i++)
    delete static_cast<sqlValueBase *>(values.at(i));
}

void sqlQueryRep::seedRandom(unsigned int seed)
{
  // The 48-bit linear congruential generator of drand48.
  randomState = ((unsigned long long)seed << 16 | 0x330E) & 0xFFFFFFFFFFFFULL;
}

int sqlQueryRep::nextRandom()
{
  randomState = (randomState * 0x5DEECE66DULL + 0xB) & 0xFFFFFFFFFFFFULL;
  return (int)(randomState >> 17);
}

void sqlQueryRep::deleteBoundFunctions()
{
  for (int i = 0; i < functions.slots(); i++)
    delete static_cast<sqlFunction *>(functions.at(i));
}

void sqlQueryRep::deleteBoundIterators()
{
  for (int i = 0; i < iterators.slots(); i++)
    delete static_cast<sqlIterator *>(iterators.at(i));
}

void sqlQueryRep::setOpenContext(const fcDate &date, const fcTime &time, int zoneMinutes,
                                 const char *userName)
{
  currentDate = date;
  currentTime = time;
  timeZone = zoneMinutes < -779 ? -779 : (zoneMinutes > 780 ? 780 : zoneMinutes);
  user = userName != nullptr ? userName : "";
}

int sqlQueryRep::lex_get_offset(int token) const
{
  return lex != nullptr ? lex->getOffset(token) : 0;
}

int sqlQueryRep::lex_get_length(int token) const
{
  return lex != nullptr ? lex->getLength(token) : 0;
}

const char *sqlQueryRep::lex_get_value(int token, const char *defaultText) const
{
  if (lex != nullptr)
    return lex->getValue(token);
  return defaultText != nullptr ? defaultText : Unknown;
}

const char *sqlQueryRep::lex_get_high_name(int token) const
{
  return lex != nullptr ? lex->getHighName(token) : "";
}

const char *sqlQueryRep::lex_get_middle_name(int token) const
{
  return lex != nullptr ? lex->getMiddleName(token) : "";
}

const char *sqlQueryRep::lex_get_low_name(int token) const
{
  return lex != nullptr ? lex->getLowName(token) : "";
}

bool sqlQueryRep::lex_is_integer(int token) const
{
  return lex != nullptr && lex->getTag(token) == SQLT_INTEGER_LITERAL;
}

const char *sqlQueryRep::lex_get_bad_token(int *offset, int *length) const
{
  if (lex != nullptr)
    return lex->getBadToken(offset, length);
  *offset = 0;
  *length = 0;
  return Unknown;
}

int sqlQueryRep::record(int code, int token, const fcString &p1, const fcString &p2,
                        const fcString &p3, const fcString &p4, const fcString &p5)
{
  if (status == nullptr)
    return 1;
  return status->installError(code, lex_get_offset(token), lex_get_length(token), p1, p2, p3,
                              p4, p5);
}

int sqlQueryRep::logRC(int code)
{
  if (status == nullptr)
    return 1;
  return status->installError(code, 0, 0, fcString());
}

int sqlQueryRep::logBadToken(int code)
{
  if (status == nullptr)
    return 1;
  int offset, length;
  const char *text = lex_get_bad_token(&offset, &length);
  return status->installError(code, offset, length, text);
}

int sqlQueryRep::logError(int code, int token, const char *defaultText)
{
  return record(code, token, lex_get_value(token, defaultText));
}

int sqlQueryRep::logIdError(int code, int token, const char *name)
{
  return record(code, token, name);
}

int sqlQueryRep::logAssignError(int sign, int token, const sqlValueBase *value,
                                const sqlValueBase *target)
{
  return record(sign < 0 ? -401 : 1, token, valueText(value, AssignTextLimit), typeText(target));
}

int sqlQueryRep::logAssignStrError(int sign, int token, const char *text, int length,
                                   const sqlValueBase *target)
{
  return record(sign < 0 ? -401 : 1, token, fcString(text, length), typeText(target));
}

int sqlQueryRep::logExpectedType(int code, int token, const sqlValueBase *value,
                                 const char *defaultText)
{
  return record(code, token, lex_get_value(token, defaultText), typeText(value));
}

int sqlQueryRep::logInvalidArg(int code, int token, const sqlValueBase *value, int opToken,
                               const char *defaultText)
{
  return record(code, token, valueText(value, AssignTextLimit), typeText(value),
                lex_get_value(opToken, defaultText));
}

int sqlQueryRep::logIncompatError(int token, const sqlValueBase *v1, const sqlValueBase *v2,
                                  const char *defaultText)
{
  return record(-315, token, typeText(v1), typeText(v2), lex_get_value(token, defaultText));
}

int sqlQueryRep::logBinaryMathOverflow(int token, const sqlValueBase *v1, const sqlValueBase *v2,
                                       const char *defaultText)
{
  return record(-403, token, lex_get_value(token, defaultText),
                valueText(v1, OverflowTextLimit), typeText(v1), valueText(v2, OverflowTextLimit),
                typeText(v2));
}

int sqlQueryRep::logFieldNotPresent(int token, const sqlValueBase *value, SQL::DateTimeField field,
                                    const char *defaultText)
{
  return record(-339, token, SQL::dateTimeFieldName(field), lex_get_value(token, defaultText),
                typeText(value));
}
