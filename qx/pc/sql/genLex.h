// genLex: the lexer a generated parser pulls its tokens from.
#ifndef QX_PC_SQL_GENLEX_H
#define QX_PC_SQL_GENLEX_H

class genLex
{
 public:
  virtual ~genLex() {}
  // Back before the first token; 0.
  virtual int reset() = 0;
  // The next token's parser code (0 at the end of the input), its index
  // into *value.
  virtual int next(int *value) = 0;
};

#endif
