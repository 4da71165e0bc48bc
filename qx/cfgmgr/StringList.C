#include "qx/cfgmgr/StringList.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

StringList *StringList::newElement(const char *text, uint32_t length)
{
  auto *elemP = static_cast<StringList *>(malloc(offsetof(StringList, text) + size_t(length) + 1));
  if (elemP == nullptr)
    return nullptr;
  elemP->next = nullptr;
  elemP->length = length;
  memcpy(elemP->text, text, length);
  elemP->text[length] = '\0';
  return elemP;
}

void StringList::freeList(StringList *listP)
{
  while (listP != nullptr)
  {
    StringList *next = listP->next;
    free(listP);
    listP = next;
  }
}
