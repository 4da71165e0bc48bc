// pcSQLError: the message of an SQL status area, and the token it concerns
// shown in its line of the statement text.
#ifndef QX_PC_SQL_PCSQLERROR_H
#define QX_PC_SQL_PCSQLERROR_H

#include "qx/pc/fc/fcBuffer.h"
#include "qx/pc/fc/fcString.h"
#include "qx/pc/sql/sqlStatusArea.h"

class pcSQLError
{
 public:
  enum
  {
    CatalogSet = 52,
    MessageBufferSize = 1024,
    ContextWidth = 80,  // the widest context of one-line text
  };

  pcSQLError();
  pcSQLError(const pcSQLError &) = delete;
  pcSQLError &operator=(const pcSQLError &) = delete;

  // False for 0, 3 and 100, true for every other code.
  static bool hasMessage(const sqlStatusArea &sa);
  // The code's message with its parameters (empty for codes without one);
  // the foundation result code of the status, which the result-code hook
  // hears first when set.
  static int formatMessage(const sqlStatusArea &sa, fcString &out);

  // The context of the status area's token in `text` of `length` bytes:
  // "{{{" before the token and "}}}" after it.  A terminated text that
  // stays valid until the next call.
  const char *getTokenContext3(const char *text, int length, const sqlStatusArea &sa);
  // The same with one zero byte on each side of the token: read it through
  // getCount and the positions.
  const char *getTokenContext(const char *text, int length, const sqlStatusArea &sa);

  // Bytes of the last context, its terminator not counted.
  int getCount() const { return count; }
  const char *getContext() const { return buf.data() != nullptr ? buf.data() : ""; }
  // Where the token (after its opening markers) starts in the context, and
  // the position after its closing markers.
  int getTokenStart() const { return tokenStart; }
  int getTokenEnd() const { return tokenEnd; }
  // The token's line, from 1, and the number of lines of the text.
  int getTokenLine() const { return tokenLine; }
  int getLineCount() const { return lineCount; }

 private:
  const char *get_token_context(const char *text, int length, int offset, int tokenLength,
                                int markers, char open, char close);

  int count;
  fcBuffer buf;
  int tokenStart;
  int tokenEnd;
  int tokenLine;
  int lineCount;
};

#endif
