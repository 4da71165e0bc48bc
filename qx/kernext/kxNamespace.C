// The module's name-space entries (see kxNamespace.h).
#include "qx/kernext/kxNamespace.h"

#include "qx/kernext/brix.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/kernOp.h"

namespace {

// Internal numbers of the name checks' answers.
const Errno kNameTooLong = 86;

// 0 for a name that fits a directory entry, else its answer (a name of
// no bytes is no name).
Errno checkName(const char *nameP)
{
  if (nameP == nullptr || nameP[0] == '\0')
    return E_INVAL;
  return __builtin_strnlen(nameP, kMaxNameLen + 1) > kMaxNameLen ? kNameTooLong : E_OK;
}

bool isDotOrDotDot(const char *nameP)
{
  return nameP[0] == '.' && (nameP[1] == '\0' || (nameP[1] == '.' && nameP[2] == '\0'));
}

}  // namespace

int kovaMkdir(kovaVfsData_t *vfsP, kovaNode_t *dirNodeP, void *, const char *nameP, int mode, int umask,
              const ext_cred_t *credP, void **osNodePP, kovaNode_t **nodePP, int *inoP)
{
  if (osNodePP != nullptr)
    *osNodePP = nullptr;
  if (nodePP != nullptr)
    *nodePP = nullptr;
  if (inoP != nullptr)
    *inoP = -1;
  if (vfsP == nullptr || dirNodeP == nullptr || credP == nullptr)
    return PelixToVorixErrno(E_INVAL);
  Errno err = checkName(nameP);
  if (err == E_OK && isDotOrDotDot(nameP))
    err = E_EXIST;
  if (err != E_OK)
    return PelixToVorixErrno(err);
  KernelOperation kop;
  err = kop.kBegin(vfsP, KOP_CHECK_ACTIVE | KOP_CHECK_WRITE, PudDeclNone, 1);
  if (err != E_OK)
    return PelixToVorixErrno(err);
  FileUID newId = {};
  err = kPVXMkdir(&kop, dirNodeP->fileId, nameP, static_cast<uint32_t>(mode), static_cast<uint32_t>(umask), credP,
                  &newId);
  if (err != E_OK)
    return PelixToVorixErrno(err);
  // The node with the attributes loaded under the getattr lock, so that
  // the layer's first getattr needs no request.
  void *osNodeP = nullptr;
  kovaNode_t *nodeP = nullptr;
  if (osNodePP != nullptr || nodePP != nullptr)
  {
    err = kovaNode_t::findOrCreateWithAttrs(&kop, vfsP, newId, &osNodeP, &nodeP, nullptr);
    if (err != E_OK)
      return PelixToVorixErrno(err);
    if (osNodePP != nullptr)
      *osNodePP = osNodeP;
    if (nodePP != nullptr)
      *nodePP = nodeP;
  }
  if (inoP != nullptr)
    *inoP = static_cast<int>(newId.inodeNum);
  return 0;
}
