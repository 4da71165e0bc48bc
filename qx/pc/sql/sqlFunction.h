// sqlFunction: the base of every expression node.  A node is built
// operands first, prepared once (names resolved, types checked, literals
// converted, its one result value created, constants folded) and then
// evaluated per row into that value, so evaluation allocates nothing.
// Nodes, their values and operands all belong to the query; a node never
// deletes another.
#ifndef QX_PC_SQL_SQLFUNCTION_H
#define QX_PC_SQL_SQLFUNCTION_H

#include <initializer_list>

#include "qx/pc/fc/ucString.h"
#include "qx/pc/sql/SQL.h"
#include "qx/pc/sql/sqlIterator.h"
#include "qx/pc/sql/sqlQueryRep.h"
#include "qx/pc/sql/sqlValueBase.h"

namespace SQL
{
// Indexed by a Boolean.
extern const Boolean NotTable[3];
// The operator to use when the operands of a comparison swap sides.
extern const CompareOp InverseCompareOp[6];
constexpr char Any_Match_Char = '%';
constexpr char One_Match_Char = '_';
}  // namespace SQL

// A date-time text without its blanks at both ends read whole by one of
// the readers of sqlDateTimeText; 0 or -1.
template <typename T>
int sqlReadWhole(int (*reader)(const char *, int, T *), const char *text, int length, T *out)
{
  length = ucString::trim(&text, length, ucString::Both, ' ');
  return length > 0 && reader(text, length, out) == length ? 0 : -1;
}

class sqlFunction
{
 public:
  // One code per node class, in the alphabetical order of the classes.
  enum Type
  {
    AbsType = 0,
    AndOrType = 1,
    AvgType = 2,
    BetweenType = 3,
    CaseType = 4,
    CastType = 5,
    CharType = 6,
    CoalesceType = 7,
    ColValType = 8,
    CompareType = 9,
    ConcatType = 10,
    CountType = 11,
    CounterType = 12,
    CurrentDateType = 13,
    CurrentUserType = 14,
    DateUtilType = 15,
    DecimalType = 16,
    ExistsType = 17,
    ExtractType = 18,
    FoldType = 19,
    FormatDateTimeType = 20,
    HexType = 21,
    InListType = 22,
    IsNullType = 23,
    JustifyType = 24,
    LengthType = 25,
    LikeType = 26,
    LitValType = 27,
    MathType = 28,
    MathUtil1Type = 29,
    MinMaxType = 30,
    NegateType = 31,
    NotType = 32,
    NullIfType = 33,
    PositionType = 34,
    PowerType = 35,
    QuantCompType = 36,
    SignType = 37,
    SubqueryType = 38,
    SubstrType = 39,
    SumType = 40,
    TimestampType = 41,
    TrimType = 42,
    VarianceType = 43,
  };

  sqlFunction(sqlQueryRep *rep, Type type, int tokenIndex);
  virtual ~sqlFunction();
  sqlFunction(const sqlFunction &) = delete;
  sqlFunction &operator=(const sqlFunction &) = delete;

  // 0 or -1 (the error recorded in the query).
  virtual int prepare(sqlScope *scope, int inAggregate, int grouped);
  // Narrows the key range of the scan that supplies the referenced
  // columns; *handled 1 when the range alone guarantees the condition.
  virtual int optimizeScan(int *handled);
  // Grouped queries: reset 1 at a new group, 0 for each row of it.
  virtual int subEval(int reset);
  virtual int evaluate();
  virtual void cleanup();
  virtual const char *name() const = 0;

  sqlFunction *isAndOr() { return type == AndOrType ? this : nullptr; }
  sqlFunction *isColVal() { return type == ColValType ? this : nullptr; }
  sqlFunction *isMath() { return type == MathType ? this : nullptr; }

  // The literal conversions of comparison operands: an enumerated literal
  // of unknown type takes the other side's type; a character literal
  // becomes the other side's date-time, interval or enumerated type.
  int resolveEnum(sqlFunction *other);
  int convertCharLiteral(sqlFunction *other);
  // A constant node's value assigned into `value`, which replaces it; -1
  // leaves `value` to the caller.
  int morphLiteral(sqlValueBase *value);
  // Ascending cost; equal costs keep their order.
  static void complexitySort(sqlFunction **array, int count);

  Type getType() const { return type; }
  int getTokenIndex() const { return tokenIndex; }
  int getCost() const { return cost; }
  sqlValueBase *getResultValue() const { return resultValue; }
  const sqlScopeInfo &getScopeInfo() const { return scopeInfo; }
  sqlQueryRep *getQuery() const { return rep; }

  int hasAggregate;
  int isConstant;
  int isCached;
  int intervalQualified;

 protected:
  // The evaluation guard: an absent, constant or cached operand is not
  // evaluated.
  static int evalOperand(sqlFunction *f)
  {
    return f != nullptr && !f->isConstant && !f->isCached ? f->evaluate() : 0;
  }
  // Forwards subEval to an operand that has an aggregate and is not
  // constant.
  static int subEvalOperand(sqlFunction *f, int reset)
  {
    return f != nullptr && f->hasAggregate && !f->isConstant ? f->subEval(reset) : 0;
  }
  static void cleanupOperand(sqlFunction *f)
  {
    if (f != nullptr)
      f->cleanup();
  }
  static bool isNullOperand(const sqlFunction *f) { return f->resultValue->isNull(); }
  // Evaluates the present operands in order through the guard: -1 on an
  // error, 1 when one is NULL (the result is then NULL and the later ones
  // are not evaluated), else 0.
  int evalOperands(std::initializer_list<sqlFunction *> operands);
  static int subEvalOperands(std::initializer_list<sqlFunction *> operands, int reset);
  static void cleanupOperands(std::initializer_list<sqlFunction *> operands);
  // A constant node computes its value now.
  int fold() { return isConstant ? evaluate() : 0; }
  // resolveEnum, convertCharLiteral and the comparison class check of a
  // pair; -315 at `token` quoting both types and the token's text (or
  // `opText` without one).
  int matchOperands(sqlFunction *a, sqlFunction *b, int token, const char *opText);
  // A new value bound to the query.
  sqlValueBase *newValue(SQL::DataType type, int precision = 0, int scale = 0);
  int newBoolean();
  // The result set to a Boolean (never null).
  void setBoolean(SQL::Boolean b) { resultValue->setBoolean(b); }
  // The result null, or assigned from the operand.
  void takeValue(const sqlFunction *f);
  bool isConstantCharLiteral() const
  {
    return isConstant && resultValue != nullptr && resultValue->isChar();
  }

  sqlQueryRep *rep;
  int bindIndex;
  Type type;
  int tokenIndex;
  int cost;
  sqlScopeInfo scopeInfo;
  int scopeColumn;
  sqlValueBase *resultValue;
};

#endif
