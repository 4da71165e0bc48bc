// sqlCharValue: CHAR(n), always n bytes padded with blanks, and VARCHAR(n),
// 0 to n bytes.  Bytes compare as unsigned bytes without collation; when
// one side is CHAR, trailing blanks do not count.  Storing reports a cut
// of anything but blanks with the result 1.
#ifndef QX_PC_SQL_SQLCHARVALUE_H
#define QX_PC_SQL_SQLCHARVALUE_H

#include "qx/pc/sql/sqlValueBase.h"

class sqlCharValue : public sqlValueBase
{
 public:
  enum
  {
    InlineSize = 32,
  };

  // A negative length counts as 0.
  sqlCharValue(sqlQueryRep *query, int length, SQL::StringForm form);
  ~sqlCharValue() override;

  void describeType(fcOutStream &s) const override;
  SQL::DataType getDataType() const override;
  int getPrecision() const override { return length; }
  void nullify() override;
  int getCharWidth() const override { return length; }
  int fromChar(const char *text, int len) override;
  void toChar(fcOutStream &s) const override;
  void toHex(fcOutStream &s) const override;
  int setChar(const char *text, int len) override { return fromChar(text, len); }
  const char *getCharPtr() const override { return data; }
  int getCharLength() const override { return currentLength; }
  sqlValueBase *cloneType() const override;
  sqlValueBase *unionType(const sqlValueBase *other) const override;
  int isAssignableFrom(const sqlValueBase *) const override { return 1; }
  int assign(const sqlValueBase *other) override;
  int compare(const sqlValueBase *other) const override;
  int getBinaryLength() const override { return currentLength; }
  int fromConcat(const char *a, int alen, const char *b, int blen) override;
  int fromFold(const char *text, int len, SQL::FoldOp op) override;
  // Hexadecimal digits, two to a byte (an odd last digit is the high half).
  int fromHex(const char *text, int len) override;
  SQL::StringForm getForm() const override { return form; }

 private:
  // The first n bytes held; a CHAR value padded to its length; not null.
  void finish(int n);

  int length;
  SQL::StringForm form;
  char *data;
  int currentLength;
  char inlineBuffer[InlineSize];
};

#endif
