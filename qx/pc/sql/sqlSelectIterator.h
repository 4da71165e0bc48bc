// sqlSelectIterator: filters its child's rows with the WHERE condition and
// computes the select list; without a select list (a search condition) it
// only tells whether rows qualify.
#ifndef QX_PC_SQL_SQLSELECTITERATOR_H
#define QX_PC_SQL_SQLSELECTITERATOR_H

#include "qx/pc/sql/sqlIterator.h"

class sqlSelectIterator : public sqlIterator
{
 public:
  sqlSelectIterator(sqlQueryRep *query, int tokenIndex, sqlIterator *child, sqlFunction *condition,
                    sqlProjectColumn *selectList);

  int prepare(sqlScope *scope) override;
  int execute() override;
  int reset() override;
  int fetch() override;
  void cleanup() override;

  sqlFunction *getCondition() const { return condition; }
  sqlIterator *getChild() const { return child; }
  bool isEmpty() const { return emptyFlag != 0; }

 private:
  int prepareSelectList(sqlScope *scope);
  void establish_index();

  sqlIterator *child;
  sqlFunction *condition;
  sqlProjectColumn *selectList;
  int resultColumns;
  int emptyFlag;
};

#endif
