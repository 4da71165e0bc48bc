// pcRulesPkg: the rules package behind pcRulesExp: the SQL status area, the
// attribute row the file tables deliver, the policy database, the parse
// driver with every rule and query, and the two message buffers.
#ifndef QX_PC_PCRULESPKG_H
#define QX_PC_PCRULESPKG_H

#include "qx/pc/fc/fcString.h"
#include "qx/pc/pcRules.h"
#include "qx/pc/pcRulesExp.h"
#include "qx/pc/pcSQLDatabase.h"
#include "qx/pc/sql/sqlStatusArea.h"

class pcRulesPkg : public pcRulesExp
{
 public:
  enum
  {
    ErrorReportLimit = 3,  // evaluation errors of one rule that are reported
    ReadPiece = 4096,
  };

  pcRulesPkg();
  ~pcRulesPkg() override;
  pcRulesPkg(const pcRulesPkg &) = delete;
  pcRulesPkg &operator=(const pcRulesPkg &) = delete;

  int loadRulesFromFile(const char *path) override;
  int loadRulesFromString(const char *text, int length, int lineOffset) override;
  int findStgPoolRule(int *ruleIndex, const char *fileName, const char *pathName,
                      const char *filesetName, int32_t creationTime, uint32_t userId,
                      uint32_t groupId) override;
  int stgRuleCount() override { return rules.stgPoolRuleCount(); }
  const char *stgRuleName(int index) override { return rules.stgPoolRule(index)->getName(); }
  const char *stgPoolName(int index) override { return rules.stgPoolRule(index)->poolName.text(); }
  int stgRuleDataReplicas(int index) override { return rules.stgPoolRule(index)->dataReplicas; }
  int stgRuleMetadataReplicas(int index) override
  {
    return rules.stgPoolRule(index)->metadataReplicas;
  }
  const char *errMsgBuf() override { return errBuf.length() > 0 ? errBuf.text() : nullptr; }
  const char *infMsgBuf() override { return infBuf.length() > 0 ? infBuf.text() : nullptr; }
  void errMsgAppend(const char *text) override { errBuf += text; }
  void clearMsgBufs() override
  {
    errBuf = "";
    infBuf = "";
  }

  const pcRules &getRules() const { return rules; }
  const sqlStatusArea &getStatus() const { return status; }
  pcSQLDatabase &getDatabase() { return database; }
  pcFileAttr &getFileAttr() { return attr; }

  // Appends the whole file ("-": the standard input, left open) to out in
  // pieces: 0 or the errno of the failed open or read.
  static int appendFromFile(const char *path, fcString &out);

 private:
  sqlStatusArea status;
  pcFileAttr attr;
  pcSQLFileTableFactory placementFactory;
  pcSQLFileTableFactory allFactory;
  pcSQLDatabase database;
  pcRules rules;
  fcString errBuf;
  fcString infBuf;
  int reportLimit;
};

#endif
