// sqlTempTable: a temporary table that the query's database creates on
// request, for what needs rows kept or reordered (DISTINCT aggregates and
// the like).  The engine defines only the interface; a database may offer
// none (createTempTable answers -412).
#ifndef QX_PC_SQL_SQLTEMPTABLE_H
#define QX_PC_SQL_SQLTEMPTABLE_H

class sqlValue;

class sqlTempTable
{
 public:
  virtual ~sqlTempTable() {}

  // Removes every row; the table stays usable.
  virtual int clear() = 0;
  // Adds the row (one value per column), or sets *duplicate when a unique
  // table already holds an equal one; 0 or an error code.
  virtual int insert(const sqlValue **row, int *duplicate) = 0;
  // No more rows follow; reading may begin, in index order.
  virtual int finishLoad() = 0;
  // Non-zero when rows have been loaded since the last clear.
  virtual int isLoaded() = 0;
  virtual int rewind() = 0;
  // The next row into the caller's values: 0, 100 at the end, or an error
  // code.
  virtual int fetch(sqlValue **row) = 0;
};

#endif
