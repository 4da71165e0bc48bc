// sqlGroupIterator: a query that groups (GROUP BY, HAVING or aggregates in
// the select list).  It filters the source's rows with the WHERE
// condition, cuts them into runs of equal GROUP BY values, drives the
// aggregates through each run and delivers one row per group whose HAVING
// condition is true.  Without GROUP BY all rows are one group, and one row
// comes even from an empty input.  The rows must come in group order: the
// source's index gives it, or a temporary table of the database does.
#ifndef QX_PC_SQL_SQLGROUPITERATOR_H
#define QX_PC_SQL_SQLGROUPITERATOR_H

#include "qx/pc/fc/ccVectorPV.h"
#include "qx/pc/fc/fcBuffer.h"
#include "qx/pc/sql/sqlIterator.h"

struct sqlGroupByColumn;
class sqlTempTable;

class sqlGroupIterator : public sqlIterator
{
 public:
  sqlGroupIterator(sqlQueryRep *query, int tokenIndex, sqlIterator *source, sqlFunction *where,
                   sqlGroupByColumn *groupBy, sqlFunction *having, sqlProjectColumn *selectList);
  ~sqlGroupIterator() override;

  int prepare(sqlScope *scope) override;
  int execute() override;
  int reset() override;
  int fetch() override;
  void cleanup() override;

  bool usesOrderedSource() const { return orderedSource != nullptr; }

 private:
  int prepare_group_list(sqlScope *scope);
  bool is_ordered_by_group() const;
  int create_ordered_source_table();
  void establish_index();
  int groupOrder(int k) const;
  int prepareOutput(sqlScope *scope);
  int groupColumn(int k) const { return ((int *)groupColumns.data())[k]; }
  sqlValueBase *groupValue(int k) const { return (sqlValueBase *)groupValues.at(k); }
  sqlValueBase *outputValue(int i) const { return getColumnValue(i); }
  // The WHERE condition on the current source row: 1 it passes, 0 not,
  // -1 an error.
  int wherePasses();
  // Whether the current row starts another group.
  bool groupChanges() const;
  void takeGroupValues();
  // subEval on HAVING and the select items.
  int subEvalAll(int reset);
  // HAVING of the finished group: 1 the output row is ready, 0 the group
  // is dropped, -1 an error.
  int finishGroup();
  int reportTempError(int code);
  bool cancelled();

  sqlIterator *source;
  sqlFunction *where;
  sqlGroupByColumn *groupBy;
  int groupCount;
  sqlFunction *having;
  sqlProjectColumn *selectList;
  int selectCount;
  fcBuffer groupColumns;
  ccVectorPV groupValues;
  sqlTempTable *orderedSource;
  ccVectorPV orderedRow;
  sqlValueBase **currentRow;
  fcBuffer groupedInfo;
  ccVectorPV groupedValues;
  int finished;
  int inGroup;
};

#endif
