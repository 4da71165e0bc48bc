// SGPolicyView: a file system as its placement policy holder sees it,
// over the file system's descriptor: the format version, the storage pools
// by name and their count, and its name for messages.  The descriptor
// alone names no fileset (2): the file system's own view, which reads the
// fileset metadata, derives from this one (qx/pc/PolicyFile.C).
#ifndef QX_PC_SGPOLICYVIEW_H
#define QX_PC_SGPOLICYVIEW_H

#include "qx/pc/PolicyPelix.h"

class StripeGroupDesc;

class SGPolicyView : public PolicyStripeGroup
{
 public:
  // Both borrowed; they outlive the view.
  SGPolicyView(const StripeGroupDesc *desc, const char *fullName)
    : desc(desc), fullName(fullName != nullptr ? fullName : "")
  {
  }
  const char *getFullName() override { return fullName; }
  int getFormatVersion() override;
  int getStoragePoolId(const char *name) override;
  int getNSGPoolItems() override;
  Errno findFilesetName(uint32_t filesetId, char *buf, int size) override;

 private:
  const StripeGroupDesc *desc;
  const char *fullName;
};

#endif
