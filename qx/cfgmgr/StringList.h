// A singly linked list of texts, each element one allocation holding the
// link, the text's length and the text with its NUL.
#ifndef QX_CFGMGR_STRINGLIST_H
#define QX_CFGMGR_STRINGLIST_H

#include <stdint.h>

struct StringList
{
  StringList *next;
  uint32_t length;
  char text[1];

  // An element of `length` bytes of `text` with no successor; null without
  // memory.
  static StringList *newElement(const char *text, uint32_t length);
  // Frees `listP` and all its successors.
  static void freeList(StringList *listP);
};

#endif
