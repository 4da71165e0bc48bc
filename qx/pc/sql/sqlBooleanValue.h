// sqlBooleanValue: the BOOLEAN value, a three-valued truth where storing
// unknown is the same as being null.
#ifndef QX_PC_SQL_SQLBOOLEANVALUE_H
#define QX_PC_SQL_SQLBOOLEANVALUE_H

#include "qx/pc/sql/sqlValueBase.h"

class sqlBooleanValue : public sqlValueBase
{
 public:
  explicit sqlBooleanValue(sqlQueryRep *query);

  void describeType(fcOutStream &s) const override;
  SQL::DataType getDataType() const override { return SQL::BOOLEAN; }
  void nullify() override;
  int getCharWidth() const override { return 5; }
  // "TRUE" or "1", "FALSE" or "0" in any case, blanks around them ignored.
  int fromChar(const char *text, int length) override;
  void toChar(fcOutStream &s) const override;
  void toHex(fcOutStream &s) const override;
  // Unknown makes the value null; a code outside 0 to 2 gives -1.
  int setBoolean(SQL::Boolean v) override;
  SQL::Boolean getBoolean() const override { return value; }
  sqlValueBase *cloneType() const override;
  sqlValueBase *unionType(const sqlValueBase *other) const override;
  int isAssignableFrom(const sqlValueBase *other) const override;
  int assign(const sqlValueBase *other) override;
  // Unknown < false < true.
  int compare(const sqlValueBase *other) const override;
  int getBinaryLength() const override { return 1; }

 private:
  SQL::Boolean value;
};

#endif
