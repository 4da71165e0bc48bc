// A small container: an array of doubly linked queues of untyped element
// pointers, the queue of an element chosen by an integer key through an
// overridable hash, with overridable element comparison and display.  The
// collection owns its queue items, never the elements.  The per-disk state
// of a defragmentation pass keeps its plate, full, hole and done lists in
// kinds of it.
#ifndef QX_DEFRAG_DEFRAGQUEUE_H
#define QX_DEFRAG_DEFRAGQUEUE_H

// Results of the queue operations.
enum : int
{
  QUEUE_OK = 0,
  QUEUE_NULL_ELEMENT = -2,
  QUEUE_NO_ITEM = -3,   // no item could be allocated
  QUEUE_FULL = -4,      // the collection's element limit is reached
  QUEUE_NOT_FOUND = -5,
};

struct queue_item
{
  void *element = nullptr;
  queue_item *next = nullptr;
  queue_item *prev = nullptr;
};

class queue_collection;

// One queue.
struct queue_str
{
  queue_item *first = nullptr;
  queue_item *last = nullptr;

  queue_str() = default;
  ~queue_str();
  queue_str(const queue_str &) = delete;
  queue_str &operator=(const queue_str &) = delete;

  int queue_insert_tail(void *p);
  int queue_insert_head(void *p);
  // Removes the item holding exactly p.
  int queue_delete_item(void *p);
  void *queue_delete_next_item();
  void *queue_get_next_item() const { return first != nullptr ? first->element : nullptr; }
  // The first element e the collection's search_df finds equal to p:
  // unlinked and returned (delete and remove alike), or only returned.
  void *queue_search_delete(queue_collection *cP, void *p);
  void *queue_search_remove(queue_collection *cP, void *p);
  void *queue_search(queue_collection *cP, void *p) const;
  // q before the first element matching p, else at the tail.
  int queue_search_insert_before(queue_collection *cP, void *p, void *q);
  // Removes each element e with select(e, arg) not 0, calling release(e)
  // (when given) in queue order: how many were removed.
  int queue_select_remove(void *arg, int (*select)(void *e, void *arg), void (*release)(void *e));
  void queue_display_items(queue_collection *cP) const;
  int queue_num_items() const;
  int queue_isempty() const { return first == nullptr ? 1 : 0; }
  void *queue_get_nth_item(int n) const;

 private:
  void unlink(queue_item *itemP);
  queue_item *find(queue_collection *cP, void *p) const;
};

class queue_collection
{
 public:
  // limit -1: no limit on the elements.
  queue_collection(int nQueues, int limit);
  virtual ~queue_collection();
  queue_collection(const queue_collection &) = delete;
  queue_collection &operator=(const queue_collection &) = delete;

  // The queue of a key: key modulo the number of queues, 0 without queues.
  virtual int hash_func(int key);
  // 1 when the element matches the probe: the same pointer.
  virtual int search_df(void *element, void *probe);
  // Prints "display_df\n" on the command terminal.
  virtual int display_df(void *element);

  int insert_tail(int key, void *p);
  int insert_head(int key, void *p);
  int search_insert_before(int key, void *p, void *q);
  int delete_item(int key, void *p);
  void *delete_next_item(int key);
  void *get_next_item(int key);
  void *search_delete(int key, void *p);
  // As search_delete, but the count is left as it is.
  void *search_remove(int key, void *p);
  void *search(int key, void *p);
  int isempty(int key);
  int select_remove(int key, void *arg, int (*select)(void *e, void *arg), void (*release)(void *e));
  // The sum of all queue lengths, and whether it equals the count.
  int cnt_alloc() const;
  int cnt_alloc_OK() const { return cnt_alloc() == count ? 1 : 0; }
  void display(const char *title);

  int getCount() const { return count; }
  int getNQueues() const { return nQueues; }

 protected:
  queue_str *queueOf(int key);

  int count = 0;
  int limit;
  int nQueues;
  queue_str *queuesP = nullptr;
};

#endif
