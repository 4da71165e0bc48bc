// sqlParseRoot: what one parse hands to its query: the top iterator and
// optimisation level of a query, or the condition of a search.  It owns
// nothing.
#ifndef QX_PC_SQL_SQLPARSEROOT_H
#define QX_PC_SQL_SQLPARSEROOT_H

class sqlFunction;
class sqlIterator;

class sqlParseRoot
{
 public:
  enum Type
  {
    Query = 1,
    SearchCondition = 2,
  };

  explicit sqlParseRoot(Type type) : type(type), iterator(nullptr), optLevel(0), function(nullptr) {}

  Type getType() const { return type; }
  void setIterator(sqlIterator *it, int level)
  {
    iterator = it;
    optLevel = level;
  }
  void setFunction(sqlFunction *f) { function = f; }
  sqlIterator *getIterator() const { return iterator; }
  int getOptLevel() const { return optLevel; }
  sqlFunction *getFunction() const { return function; }

 private:
  Type type;
  sqlIterator *iterator;
  int optLevel;
  sqlFunction *function;
};

#endif
