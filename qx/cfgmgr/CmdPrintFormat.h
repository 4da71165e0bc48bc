// Print records of the command channel: a format and its arguments as
// typed items, built by the daemon from a format and a va_list, decoded and
// printed by the tool with its own catalogue text.
//
// The conversions a format may use: c; d i o u x X with no size, h, l or
// ll; e E f g G; s; and %%.  Between '%' and the letter only flags, a
// width, a precision and the size letters may stand.  Anything else (%n,
// a '*' width, %p, %z..., a format ending inside a conversion) makes the
// record invalid (E_BADMSG): the walker never guesses where a conversion
// it does not know ends.
//
// Items on the wire, big-endian: 4 bytes for c and plain or h integers; 8
// bytes for l and ll integers and for doubles; s as a 4-byte length (with
// the NUL) and the bytes with their NUL.  A long is sent whole: a value
// that needs 64 bits reaches the tool intact.
#ifndef QX_CFGMGR_CMDPRINTFORMAT_H
#define QX_CFGMGR_CMDPRINTFORMAT_H

#include <stdarg.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "qx/classes/basic/Errno.h"

// One conversion of a format.
struct CmdConversion
{
  char letter;      // the conversion letter; '%' for "%%"
  int longs;        // number of 'l'
  int position;     // n of "%n$", 0 when not positional
  const char *end;  // just past the letter
};

// Parses the conversion at p (which points at '%').  E_BADMSG when it is
// not one of the conversions above; positional forms only when
// allowPositional.
[[nodiscard]] Errno cmdParseConversion(const char *p, bool allowPositional, CmdConversion *convP);

// Builds a record of `kind` into buf (size bytes): the head, the format and
// one item per conversion.  *lengthP gets the record's length.  E_BADMSG
// for a bad format, 7 when the record does not fit.
[[nodiscard]] Errno remotePrintFormat(int kind, char *buf, unsigned size, int *lengthP,
                                      int answerLimit, int set, int number, const char *format,
                                      va_list ap);

// A decoded item.
struct CmdPrintItem
{
  enum Type : char
  {
    INT = 'i',     // 4 bytes
    INT64 = 'l',   // 8 bytes
    DOUBLE = 'd',
    STRING = 's',
  } type;
  int64_t i = 0;
  double d = 0;
  std::string s;
};

// Decodes the argument area (argLen + strLen bytes at areaP) by the
// received format.  E_BADMSG for a bad format or an area that does not
// hold what the format asks for.
[[nodiscard]] Errno cmdDecodePrintItems(const char *format, const char *areaP, int argLen,
                                        int strLen, std::vector<CmdPrintItem> *itemsP);

// Prints `text` (the tool's catalogue text or the received format, which
// takes the same arguments) with the decoded items into *outP; positional
// references ("%2$s") pick items by number.  E_BADMSG when a conversion
// names an item that is missing or of another type.
[[nodiscard]] Errno cmdRenderPrint(const char *text, const std::vector<CmdPrintItem> &items,
                                   std::string *outP);

#endif
