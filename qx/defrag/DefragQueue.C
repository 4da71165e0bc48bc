// The hashed queue collection (DefragQueue.h).
#include "qx/defrag/DefragQueue.h"

#include <new>

#include "qx/defrag/DefragRun.h"
#include "qx/tasking/DebugOutput.h"

queue_str::~queue_str()
{
  for (queue_item *itemP = first; itemP != nullptr;)
  {
    queue_item *nextP = itemP->next;
    delete itemP;
    itemP = nextP;
  }
  first = last = nullptr;
}

void queue_str::unlink(queue_item *itemP)
{
  if (itemP->prev != nullptr)
    itemP->prev->next = itemP->next;
  else
    first = itemP->next;
  if (itemP->next != nullptr)
    itemP->next->prev = itemP->prev;
  else
    last = itemP->prev;
  delete itemP;
}

int queue_str::queue_insert_tail(void *p)
{
  if (p == nullptr)
    return QUEUE_NULL_ELEMENT;
  auto *itemP = new (std::nothrow) queue_item;
  if (itemP == nullptr)
    return QUEUE_NO_ITEM;
  itemP->element = p;
  itemP->prev = last;
  if (last != nullptr)
    last->next = itemP;
  else
    first = itemP;
  last = itemP;
  return QUEUE_OK;
}

int queue_str::queue_insert_head(void *p)
{
  if (p == nullptr)
    return QUEUE_NULL_ELEMENT;
  auto *itemP = new (std::nothrow) queue_item;
  if (itemP == nullptr)
    return QUEUE_NO_ITEM;
  itemP->element = p;
  itemP->next = first;
  if (first != nullptr)
    first->prev = itemP;
  else
    last = itemP;
  first = itemP;
  return QUEUE_OK;
}

int queue_str::queue_delete_item(void *p)
{
  if (p == nullptr)
    return QUEUE_NULL_ELEMENT;
  for (queue_item *itemP = first; itemP != nullptr; itemP = itemP->next)
    if (itemP->element == p)
    {
      unlink(itemP);
      return QUEUE_OK;
    }
  return QUEUE_NOT_FOUND;
}

void *queue_str::queue_delete_next_item()
{
  if (first == nullptr)
    return nullptr;
  void *p = first->element;
  unlink(first);
  return p;
}

queue_item *queue_str::find(queue_collection *cP, void *p) const
{
  for (queue_item *itemP = first; itemP != nullptr; itemP = itemP->next)
    if (cP->search_df(itemP->element, p))
      return itemP;
  return nullptr;
}

void *queue_str::queue_search_delete(queue_collection *cP, void *p)
{
  queue_item *itemP = find(cP, p);
  if (itemP == nullptr)
    return nullptr;
  void *e = itemP->element;
  unlink(itemP);
  return e;
}

void *queue_str::queue_search_remove(queue_collection *cP, void *p)
{
  return queue_search_delete(cP, p);
}

void *queue_str::queue_search(queue_collection *cP, void *p) const
{
  queue_item *itemP = find(cP, p);
  return itemP != nullptr ? itemP->element : nullptr;
}

int queue_str::queue_search_insert_before(queue_collection *cP, void *p, void *q)
{
  if (q == nullptr)
    return QUEUE_NULL_ELEMENT;
  queue_item *atP = find(cP, p);
  if (atP == nullptr)
    return queue_insert_tail(q);
  auto *itemP = new (std::nothrow) queue_item;
  if (itemP == nullptr)
    return QUEUE_NO_ITEM;
  itemP->element = q;
  itemP->next = atP;
  itemP->prev = atP->prev;
  if (atP->prev != nullptr)
    atP->prev->next = itemP;
  else
    first = itemP;
  atP->prev = itemP;
  return QUEUE_OK;
}

int queue_str::queue_select_remove(void *arg, int (*select)(void *e, void *arg), void (*release)(void *e))
{
  int n = 0;
  for (queue_item *itemP = first; itemP != nullptr;)
  {
    queue_item *nextP = itemP->next;
    void *e = itemP->element;
    if (select(e, arg) != 0)
    {
      unlink(itemP);
      if (release != nullptr)
        release(e);
      n++;
    }
    itemP = nextP;
  }
  return n;
}

void queue_str::queue_display_items(queue_collection *cP) const
{
  for (queue_item *itemP = first; itemP != nullptr; itemP = itemP->next)
    (void)cP->display_df(itemP->element);
}

int queue_str::queue_num_items() const
{
  int n = 0;
  for (queue_item *itemP = first; itemP != nullptr; itemP = itemP->next)
    n++;
  return n;
}

void *queue_str::queue_get_nth_item(int n) const
{
  queue_item *itemP = first;
  for (int i = 0; itemP != nullptr && i < n; i++)
    itemP = itemP->next;
  return n >= 0 && itemP != nullptr ? itemP->element : nullptr;
}

queue_collection::queue_collection(int nQueuesArg, int limitArg) : limit(limitArg), nQueues(nQueuesArg > 0 ? nQueuesArg : 0)
{
  queuesP = nQueues > 0 ? new (std::nothrow) queue_str[nQueues] : nullptr;
  if (queuesP == nullptr)
    nQueues = 0;
}

queue_collection::~queue_collection()
{
  delete[] queuesP;
}

int queue_collection::hash_func(int key)
{
  if (nQueues == 0)
    return 0;
  const int q = key % nQueues;
  return q < 0 ? q + nQueues : q;
}

int queue_collection::search_df(void *element, void *probe)
{
  return element == probe ? 1 : 0;
}

int queue_collection::display_df(void *)
{
  (void)dcprintf(dsock, "display_df\n");
  return 0;
}

queue_str *queue_collection::queueOf(int key)
{
  if (nQueues == 0)
    return nullptr;
  const int q = hash_func(key);
  return q >= 0 && q < nQueues ? &queuesP[q] : nullptr;
}

int queue_collection::insert_tail(int key, void *p)
{
  if (limit != -1 && count >= limit)
    return QUEUE_FULL;
  queue_str *qP = queueOf(key);
  const int rc = qP == nullptr ? QUEUE_NO_ITEM : qP->queue_insert_tail(p);
  count += rc == QUEUE_OK ? 1 : 0;
  return rc;
}

int queue_collection::insert_head(int key, void *p)
{
  if (limit != -1 && count >= limit)
    return QUEUE_FULL;
  queue_str *qP = queueOf(key);
  const int rc = qP == nullptr ? QUEUE_NO_ITEM : qP->queue_insert_head(p);
  count += rc == QUEUE_OK ? 1 : 0;
  return rc;
}

int queue_collection::search_insert_before(int key, void *p, void *q)
{
  if (limit != -1 && count >= limit)
    return QUEUE_FULL;
  queue_str *qP = queueOf(key);
  const int rc = qP == nullptr ? QUEUE_NO_ITEM : qP->queue_search_insert_before(this, p, q);
  count += rc == QUEUE_OK ? 1 : 0;
  return rc;
}

int queue_collection::delete_item(int key, void *p)
{
  queue_str *qP = queueOf(key);
  const int rc = qP == nullptr ? QUEUE_NOT_FOUND : qP->queue_delete_item(p);
  count -= rc == QUEUE_OK ? 1 : 0;
  return rc;
}

void *queue_collection::delete_next_item(int key)
{
  queue_str *qP = queueOf(key);
  void *e = qP != nullptr ? qP->queue_delete_next_item() : nullptr;
  count -= e != nullptr ? 1 : 0;
  return e;
}

void *queue_collection::get_next_item(int key)
{
  queue_str *qP = queueOf(key);
  return qP != nullptr ? qP->queue_get_next_item() : nullptr;
}

void *queue_collection::search_delete(int key, void *p)
{
  queue_str *qP = queueOf(key);
  void *e = qP != nullptr ? qP->queue_search_delete(this, p) : nullptr;
  count -= e != nullptr ? 1 : 0;
  return e;
}

void *queue_collection::search_remove(int key, void *p)
{
  queue_str *qP = queueOf(key);
  return qP != nullptr ? qP->queue_search_remove(this, p) : nullptr;
}

void *queue_collection::search(int key, void *p)
{
  queue_str *qP = queueOf(key);
  return qP != nullptr ? qP->queue_search(this, p) : nullptr;
}

int queue_collection::isempty(int key)
{
  queue_str *qP = queueOf(key);
  return qP == nullptr || qP->queue_isempty() ? 1 : 0;
}

int queue_collection::select_remove(int key, void *arg, int (*select)(void *e, void *arg), void (*release)(void *e))
{
  queue_str *qP = queueOf(key);
  const int n = qP != nullptr ? qP->queue_select_remove(arg, select, release) : 0;
  count -= n;
  return n;
}

int queue_collection::cnt_alloc() const
{
  int n = 0;
  for (int i = 0; i < nQueues; i++)
    n += queuesP[i].queue_num_items();
  return n;
}

void queue_collection::display(const char *title)
{
  (void)dcprintf(dsock, "%s\n", title != nullptr ? title : "");
  for (int i = 0; i < nQueues; i++)
  {
    if (queuesP[i].queue_isempty())
      continue;
    (void)dcprintf(dsock, "[%2d] %d elems: ", i, queuesP[i].queue_num_items());
    queuesP[i].queue_display_items(this);
  }
  (void)dcprintf(dsock, "  total counted = %d, total allocated = %d\n", cnt_alloc(), count);
}
