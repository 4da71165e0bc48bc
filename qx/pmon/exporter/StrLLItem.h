// One line of monitor text in a doubly linked list: the unit the events
// exporter queues for a client and the interpreter returns as a reply.
#ifndef QX_PMON_EXPORTER_STRLLITEM_H
#define QX_PMON_EXPORTER_STRLLITEM_H

#include <stddef.h>

class StrLLItem
{
 public:
  StrLLItem() = default;  // a list head: no text
  ~StrLLItem();           // frees the text and unlinks the item
  StrLLItem(const StrLLItem &) = delete;
  StrLLItem &operator=(const StrLLItem &) = delete;

  // A new item holding a copy of `text`; null when memory runs out.
  static StrLLItem *strdup(const char *text);
  // Destroys `firstP` and every item after it; a head in front of it is
  // left without a successor.
  static void destroyList(StrLLItem *firstP);

  // Links `itemP` after this item, which must be the last of its list.
  void append(StrLLItem *itemP);
  // Copies the text into buf (an empty string without text).
  void copyBuf(char *buf, size_t len) const;
  // From this item to the end: the number of items and the sum of their
  // text lengths plus one; returns the last item.
  StrLLItem *getStats(int *countP, size_t *bytesP);
  StrLLItem *last();

  const char *text() const { return str; }
  StrLLItem *next() const { return nextP; }
  StrLLItem *prev() const { return prevP; }

 private:
  char *str = nullptr;
  StrLLItem *prevP = nullptr;
  StrLLItem *nextP = nullptr;
};

#endif
