// pcRulesExp: one parsed policy as its users see it: load text, ask which
// placement rule takes a new file, read the placement rules' pools and
// replica counts, and read the error and information text that loading and
// evaluating accumulate.  pcRulesExpFactory makes the package that
// implements it.  Indexes are placement-rule positions in file order, from
// 0; the accessors do not check them.  A package has no lock: its owner
// serialises the evaluations and buffer operations.
#ifndef QX_PC_PCRULESEXP_H
#define QX_PC_PCRULESEXP_H

#include <stdint.h>

class pcRulesExp
{
 public:
  // A new, empty package, owned by the caller.
  static pcRulesExp *pcRulesExpFactory();

  // 0, -1 when the text does not load, or the errno of a file that cannot
  // be read ("-" is the standard input).
  virtual int loadRulesFromFile(const char *path) = 0;
  // 0 or -1; messages count lines from after the first `lineOffset` ones.
  virtual int loadRulesFromString(const char *text, int length, int lineOffset) = 0;
  // The first placement rule that takes the file: *ruleIndex, or -1 when
  // none does.  0, or the SQL status code of an evaluation that failed
  // (negative; *ruleIndex -1) or of the last warning met.
  virtual int findStgPoolRule(int *ruleIndex, const char *fileName, const char *pathName,
                              const char *filesetName, int32_t creationTime, uint32_t userId,
                              uint32_t groupId) = 0;
  virtual int stgRuleCount() = 0;
  virtual const char *stgRuleName(int index) = 0;
  virtual const char *stgPoolName(int index) = 0;
  // -1 when the rule gives none.
  virtual int stgRuleDataReplicas(int index) = 0;
  virtual int stgRuleMetadataReplicas(int index) = 0;
  // The buffers' texts, or null when empty.
  virtual const char *errMsgBuf() = 0;
  virtual const char *infMsgBuf() = 0;
  virtual void errMsgAppend(const char *text) = 0;
  virtual void clearMsgBufs() = 0;
  virtual ~pcRulesExp() {}
};

#endif
