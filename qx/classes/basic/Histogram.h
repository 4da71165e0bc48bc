// Weighted values collected into keys of a fixed width, with a short
// statistical summary on the debug output.  No lock: its owner guards it.
#ifndef QX_CLASSES_BASIC_HISTOGRAM_H
#define QX_CLASSES_BASIC_HISTOGRAM_H

class Histogram
{
 public:
  explicit Histogram(double bucketWidth);
  ~Histogram();
  Histogram(const Histogram &) = delete;
  Histogram &operator=(const Histogram &) = delete;

  // Adds weight to the key nearest to value (value / width, rounded).
  void increment(double value, double weight);
  // Builds the array of keys in ascending order.
  void sort();
  // "Summary of <title>:" and the key count, total, min, max, most common
  // key, mean, median and 99th percentile, through dumpPrintf.
  void dsummarize(const char *title);

  int keyCount() const { return nKeys; }
  double totalWeight() const { return total; }

 private:
  static const int NumChains = 1024;
  struct Entry
  {
    long long key;
    double weight;
    Entry *next;
  };
  struct Pair
  {
    long long key;
    double weight;
  };

  double total = 0;
  double width;
  int nKeys = 0;
  Pair *sortedP = nullptr;  // null after every change
  Entry *chains[NumChains] = {};
};

#endif
