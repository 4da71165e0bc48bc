// The work-file records (BackupRecords.h).
#include "qx/util/backup/BackupRecords.h"

#include <stdio.h>
#include <string.h>

namespace backup {

namespace {

// Writes the decimal value left-aligned into a blank field of len bytes.
void putNumber(char *fieldP, int len, uint64_t value)
{
  char digits[24];
  const int n = snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
  memcpy(fieldP, digits, n < len ? n : len);
}

}  // namespace

bool formatShadowRecord(char *recP, const std::string &path, uint32_t ino, bool dir)
{
  const size_t quoted = path.size() + 2;
  if (quoted > static_cast<size_t>(kMaxQuotedPath) || path.find('\n') != std::string::npos)
    return false;
  memset(recP, ' ', kShadowRecLen);
  putNumber(recP + kShadowInoAt, kShadowInoLen, ino);
  recP[kShadowPathAt] = '"';
  memcpy(recP + kShadowPathAt + 1, path.data(), path.size());
  recP[kShadowPathAt + 1 + path.size()] = '"';
  putNumber(recP + kShadowLenAt, kShadowLenLen, quoted);
  recP[kShadowDirAt] = dir ? 'Y' : 'N';
  recP[kShadowRecLen - 1] = '\n';
  return true;
}

void formatSizeRecord(char *recP, uint32_t ino, uint64_t size)
{
  memset(recP, ' ', kSizeRecLen);
  putNumber(recP + kSizeInoAt, kSizeSizeAt, ino);
  putNumber(recP + kSizeSizeAt, kSizeSizeLen, size);
  recP[kSizeRecLen - 1] = '\n';
}

bool fieldNumber(const char *fieldP, int len, int64_t *valueP)
{
  int at = 0;
  bool negative = false;
  if (at < len && fieldP[at] == '-')
  {
    negative = true;
    at++;
  }
  const int first = at;
  uint64_t v = 0;
  for (; at < len && fieldP[at] >= '0' && fieldP[at] <= '9'; at++)
  {
    if (v > (UINT64_C(1) << 62) / 10)
      return false;
    v = v * 10 + static_cast<uint64_t>(fieldP[at] - '0');
  }
  if (at == first)
    return false;
  for (; at < len; at++)
    if (fieldP[at] != ' ')
      return false;
  *valueP = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

int64_t shadowInode(const char *recP)
{
  int64_t v = -1;
  return fieldNumber(recP + kShadowInoAt, kShadowInoLen, &v) && v >= 0 ? v : -1;
}

int64_t transSize(const char *recP)
{
  int64_t v = 0;
  return fieldNumber(recP + kTransSizeAt, kTransSizeLen, &v) ? v : 0;
}

void transFromShadow(const char *shadowP, char *transP)
{
  memcpy(transP, shadowP + kShadowPathAt, kTransRecLen);
  transP[kTransRecLen - 1] = '\n';
}

namespace {

// The quoted path's length of a shadow record, within its field.
int quotedLength(const char *shadowP)
{
  int64_t len = 0;
  if (!fieldNumber(shadowP + kShadowLenAt, kShadowLenLen, &len) || len < 0 || len > kMaxQuotedPath)
    return kMaxQuotedPath;
  return static_cast<int>(len);
}

}  // namespace

void deletionFromShadow(const char *shadowP, char *transP)
{
  memset(transP, ' ', kTransRecLen);
  memcpy(transP, shadowP + kShadowPathAt, quotedLength(shadowP));
  transP[kTransRecLen - 1] = '\n';
}

void changeFromShadow(const char *shadowP, char *transP)
{
  memset(transP, ' ', kTransRecLen);
  memcpy(transP, shadowP + kShadowPathAt, kMaxQuotedPath);
  transP[kTransRecLen - 1] = '\n';
}

int comparePaths(const char *aP, const char *bP)
{
  return memcmp(aP + kShadowPathAt, bP + kShadowPathAt, kShadowPathLen);
}

std::string transPath(const char *recP)
{
  int64_t len = 0;
  if (!fieldNumber(recP + kTransLenAt, kShadowLenLen, &len))
  {
    // Deletions and changes records carry no length: the path ends at
    // the last quote of the field.
    const char *endP = static_cast<const char *>(memrchr(recP, '"', kTransLenAt));
    len = endP == nullptr ? 0 : endP - recP + 1;
  }
  if (len < 2 || len > kMaxQuotedPath || recP[0] != '"' || recP[len - 1] != '"')
    return "";
  return std::string(recP + 1, static_cast<size_t>(len - 2));
}

}  // namespace backup
