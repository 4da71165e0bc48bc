// The configuration repository server's core (see sdrServ.h).
#include "qx/admin/sdrServ.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

serverState_t *globStateP;
int portNum;
int connTimeout;
const char *sdrfsPath = "/var/brix/gen/bxsdrfs";
const char *nodeDataPath = "/var/brix/gen/brixNodeData";

namespace {

SdrLockFn cbSrvMutexLockP;
SdrLockFn cbSrvMutexUnlockP;
SdrPrintFn cbPrintMsgP;

// Requests carry at most this much data (an object).
const uint32_t SDR_MAX_REQUEST = 16u << 20;

void lockState(int mode)
{
  if (cbSrvMutexLockP != nullptr)
    cbSrvMutexLockP(mode);
}

void unlockState(int mode)
{
  if (cbSrvMutexUnlockP != nullptr)
    cbSrvMutexUnlockP(mode);
}

#define SDR_PRINT(...)                 \
  do {                                 \
    if (cbPrintMsgP != nullptr)        \
      cbPrintMsgP(__VA_ARGS__);        \
  } while (0)

char *dupOrNull(const char *text)
{
  return text != nullptr ? strdup(text) : nullptr;
}

void installHandlers(serverState_t *s)
{
  for (int i = 0; i < 4; i++)
    s->handlers[i] = handlerErrNotServer;
  if (s->role == SDR_ROLE_PRIMARY || s->role == SDR_ROLE_BACKUP)
  {
    s->handlers[SDR_GET_OBJ] = handlerGetObj;
    s->handlers[SDR_GET_OBJ_SDR] = handlerGetObjSdr;
    s->handlers[SDR_SET_OBJ] = handlerSetObj;
    s->handlers[SDR_SET_OBJ_SINGLE] = handlerSetObjSingle;
  }
}

// The reply buffer: the object and its NUL, then the file and a NUL.
int composeObjReply(serverState_t *s, const char *obj, size_t objLen, const char *file, size_t fileLen)
{
  char *buf = static_cast<char *>(malloc(objLen + 1 + fileLen + 1));
  if (buf == nullptr)
    return SDR_NOMEM;
  memcpy(buf, obj, objLen);
  buf[objLen] = '\0';
  memcpy(buf + objLen + 1, file, fileLen);
  buf[objLen + 1 + fileLen] = '\0';
  free(s->replyBuf);
  s->replyBuf = buf;
  s->objLen = objLen + 1;
  s->fileLen = fileLen + 1;
  return 0;
}

int sendReply(int sock, uint16_t type, const void *data, size_t len)
{
  rpchdr h = {static_cast<uint32_t>(len), type, 0};
  if (sendRpcHdr(sock, &h) != 0 || (len != 0 && fullSend(sock, data, len) != 0))
    return errno;
  return 0;
}

// A new state for a committed object: the current file when the object's
// generation is the current one, else the file read again; its reply
// buffer holds the object as received.  *staleP: the object is older than
// the file.
int prepareObjCommit(serverState_t *cur, const char *obj, uint32_t len, serverState_t **newPP, bool *staleP)
{
  *newPP = nullptr;
  if (memchr(obj, '\0', len) == nullptr)
    return SDR_OBJ_FORMAT;
  int gen;
  int err = getGennumFromObj(obj, &gen);
  if (err != 0)
    return err;
  char *fileText = nullptr;
  size_t fileLen = 0;
  if (cur != nullptr && cur->replyBuf != nullptr && gen == cur->generation)
  {
    fileText = static_cast<char *>(malloc(cur->fileLen));
    if (fileText == nullptr)
      return SDR_NOMEM;
    memcpy(fileText, cur->replyBuf + cur->objLen, cur->fileLen);
    fileLen = cur->fileLen - 1;
  }
  else if ((err = readSdrfs(&fileText, &fileLen)) != 0)
    return err;
  serverState_t *s = nullptr;
  err = constructSdrfsState(fileText, &s);
  if (err == 0)
    err = composeObjReply(s, obj, strlen(obj), fileText, fileLen);
  free(fileText);
  if (err != 0)
  {
    freeServerState(s);
    return err;
  }
  *staleP = gen < s->generation;
  *newPP = s;
  return 0;
}

// Sends the object to the backup as setObjSingle: its reply type, or 0
// with *errP set when it could not be reached.
uint16_t commitToBackup(const serverState_t *s, const char *obj, uint32_t len, int *errP, int *backupCodeP)
{
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0)
  {
    SDR_PRINT("sdrServ: Error creating socket, err %d\n", errno);
    *errP = SDR_INTERNAL;
    return 0;
  }
  if (connectServer(sock, s->backupName, portNum, connTimeout) != 0)
  {
    SDR_PRINT("sdrServ: Error connecting to %s, err %d\n", s->backupName, errno);
    *errP = SDR_SECONDARY_UNREACHABLE;
    return 0;
  }
  uint16_t type = 0;
  char *data = nullptr;
  uint32_t dataLen = 0;
  int err = sendRpc(sock, SDR_SET_OBJ_SINGLE, obj, len, &type, &data, &dataLen);
  shutdown(sock, SHUT_RDWR);
  close(sock);
  if (err != 0)
  {
    SDR_PRINT("sdrServ: Error sending the commit message to %s\n", s->backupName);
    *errP = SDR_SECONDARY_UNREACHABLE;
    free(data);
    return 0;
  }
  if (type == SDR_REPLY_ERROR)
    *backupCodeP = dataLen >= 4 ? static_cast<int>(LoadBe32(data)) : SDR_INTERNAL;
  free(data);
  return type;
}

}  // namespace

void freeServerState(serverState_t *s)
{
  if (s == nullptr)
    return;
  free(s->primaryName);
  free(s->backupName);
  free(s->field6);
  free(s->replyBuf);
  free(s);
}

int readSdrfs(char **textPP, size_t *lenP)
{
  *textPP = nullptr;
  FILE *f = fopen(sdrfsPath, "re");
  if (f == nullptr)
    return SDR_SDRFS_READ;
  struct stat st;
  if (fstat(fileno(f), &st) != 0)
  {
    fclose(f);
    return SDR_SDRFS_READ;
  }
  size_t size = static_cast<size_t>(st.st_size);
  char *text = static_cast<char *>(malloc(size + 1));
  if (text == nullptr)
  {
    fclose(f);
    return SDR_NOMEM;
  }
  size_t got = fread(text, 1, size, f);
  bool bad = ferror(f) != 0 || got != size;
  fclose(f);
  if (bad)
  {
    free(text);
    return SDR_SDRFS_READ;
  }
  text[size] = '\0';
  *textPP = text;
  *lenP = size;
  return 0;
}

int getSdrfsHeaderLine(const char *text, char *buf, size_t size)
{
  const char *nl = strchr(text, '\n');
  if (nl == nullptr || static_cast<size_t>(nl - text) >= size)
    return SDR_SDRFS_FORMAT;
  memcpy(buf, text, static_cast<size_t>(nl - text));
  buf[nl - text] = '\0';
  return 0;
}

int getSdrfsField(const char *text, char *buf, size_t size, int n)
{
  const char *p = text;
  for (int i = 0; i < n; i++)
  {
    p = strchr(p, ':');
    if (p == nullptr)
      return -1;
    p++;
  }
  size_t len = strcspn(p, ":");
  if (len >= size)
    return -1;
  memcpy(buf, p, len);
  buf[len] = '\0';
  return 0;
}

int checkSdrfsFormat(const char *line)
{
  char f[SDR_HEADER_MAX];
  if (getSdrfsField(line, f, sizeof f, 0) != 0 || strcmp(f, "%%9999%%") != 0)
    return SDR_SDRFS_FORMAT;
  if (getSdrfsField(line, f, sizeof f, 1) != 0 || strcmp(f, "00_VERSION_LINE") != 0)
    return SDR_SDRFS_FORMAT;
  return 0;
}

int getLocalHostname(char *buf, size_t size)
{
  FILE *f = fopen(nodeDataPath, "re");
  if (f == nullptr)
    return SDR_NODEDATA_READ;
  char text[4096];
  size_t got = fread(text, 1, sizeof text - 1, f);
  bool bad = ferror(f) != 0;
  fclose(f);
  if (bad)
    return SDR_NODEDATA_READ;
  text[got] = '\0';
  text[strcspn(text, "\n")] = '\0';
  char name[SDR_HEADER_MAX];
  if (getSdrfsField(text, name, sizeof name, 7) != 0)
    return SDR_SDRFS_FORMAT;
  // A longer name than the server keeps is refused, never cut.
  if (strlen(name) > SDR_HOSTNAME_MAX || strlen(name) >= size)
    return SDR_SDRFS_FORMAT;
  strcpy(buf, name);
  return 0;
}

int isSameHost(const char *a, const char *b, int *errP)
{
  char official[2][65];
  const char *names[2] = {a, b};
  for (int i = 0; i < 2; i++)
  {
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_CANONNAME;
    int rc = getaddrinfo(names[i], nullptr, &hints, &res);
    if (rc != 0 || res == nullptr)
    {
      SDR_PRINT("sdrServ: Error resolving hostname %s, err %d\n", names[i], rc);
      *errP = SDR_RESOLVE_FAILED;
      return -1;
    }
    const char *canon = res->ai_canonname != nullptr ? res->ai_canonname : names[i];
    // An official name longer than the buffer is refused, never cut (two
    // cut names could compare equal).
    if (strlen(canon) >= sizeof official[i])
    {
      SDR_PRINT("sdrServ: Error resolving hostname %s, err %d\n", names[i], EAI_OVERFLOW);
      freeaddrinfo(res);
      *errP = SDR_RESOLVE_FAILED;
      return -1;
    }
    strcpy(official[i], canon);
    freeaddrinfo(res);
  }
  return strcmp(official[0], official[1]) == 0 ? 1 : 0;
}

int constructSdrfsState(const char *fileText, serverState_t **statePP)
{
  *statePP = nullptr;
  auto *s = static_cast<serverState_t *>(calloc(1, sizeof(serverState_t)));
  if (s == nullptr)
    return SDR_NOMEM;
  char line[SDR_HEADER_MAX], f[SDR_HEADER_MAX], own[SDR_HOSTNAME_MAX + 1];
  int err = getSdrfsHeaderLine(fileText, line, sizeof line);
  if (err == 0)
    err = checkSdrfsFormat(line);
  if (err == 0 && getSdrfsField(line, f, sizeof f, 8) == 0)
    s->primaryName = strdup(f);
  else if (err == 0)
    err = SDR_SDRFS_FORMAT;
  if (err == 0 && getSdrfsField(line, f, sizeof f, 9) == 0)
    s->backupName = f[0] != '\0' ? strdup(f) : nullptr;
  else if (err == 0)
    err = SDR_SDRFS_FORMAT;
  if (err == 0)
    err = getLocalHostname(own, sizeof own);
  if (err == 0)
  {
    s->role = SDR_ROLE_NONE;
    int same = isSameHost(own, s->primaryName, &err);
    if (same == 1)
      s->role = SDR_ROLE_PRIMARY;
    else if (same == 0 && s->backupName != nullptr)
    {
      same = isSameHost(own, s->backupName, &err);
      if (same == 1)
        s->role = SDR_ROLE_BACKUP;
    }
    if (same < 0)
      err = SDR_RESOLVE_FAILED;
  }
  if (err == 0)
  {
    // The generation: all digits, not 0.
    if (getSdrfsField(line, f, sizeof f, 5) != 0 || f[0] == '\0' || strspn(f, "0123456789") != strlen(f) ||
        strlen(f) > 9 || atoi(f) == 0)
      err = SDR_SDRFS_FORMAT;
    else
      s->generation = atoi(f);
  }
  if (err == 0)
  {
    if (getSdrfsField(line, f, sizeof f, 6) != 0)
      err = SDR_SDRFS_FORMAT;
    else if ((s->field6 = dupOrNull(f)) == nullptr)
      err = SDR_NOMEM;
  }
  if (err == 0 && s->primaryName == nullptr)
    err = SDR_NOMEM;
  if (err != 0)
  {
    freeServerState(s);
    return err;
  }
  installHandlers(s);
  *statePP = s;
  return 0;
}

int initSdrServ(SdrLockFn lockFn, SdrLockFn unlockFn, SdrPrintFn printFn, int port, int timeoutMs)
{
  cbSrvMutexLockP = lockFn;
  cbSrvMutexUnlockP = unlockFn;
  cbPrintMsgP = printFn;
  portNum = port;
  connTimeout = timeoutMs;
  char *text = nullptr;
  size_t len = 0;
  serverState_t *s = nullptr;
  int err = readSdrfs(&text, &len);
  if (err == 0)
    err = constructSdrfsState(text, &s);
  if (err == 0)
  {
    char obj[SDR_HEADER_MAX + 32];
    snprintf(obj, sizeof obj, "0:%d:%s:::", s->generation, s->field6);
    err = composeObjReply(s, obj, strlen(obj), text, len);
  }
  free(text);
  if (err != 0)
  {
    err = convertErrno(err);
    char msg[128];
    if (errcodeToString(err, msg, sizeof msg) == 0)
      SDR_PRINT("sdrServ: Initialization failed: %s\n", msg);
    else
      SDR_PRINT("sdrServ: Initialization failed: err %d\n", err);
    freeServerState(s);
    return err;
  }
  freeServerState(globStateP);
  globStateP = s;
  return 0;
}

void termSdrServ()
{
  freeServerState(globStateP);
  globStateP = nullptr;
}

void logCommError(int sock, int err)
{
  struct sockaddr_in peer = {};
  socklen_t len = sizeof peer;
  char text[INET_ADDRSTRLEN] = "255.255.255.255";
  if (getpeername(sock, reinterpret_cast<struct sockaddr *>(&peer), &len) == 0 && peer.sin_family == AF_INET)
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  if (err != 0)
    SDR_PRINT("sdrServ: Communication error on socket %d (%s), errno %d\n", sock, text, err);
  else
    SDR_PRINT("sdrServ: Communication error on socket %d (%s)\n", sock, text);
}

void handleRpcReq(int sock)
{
  rpchdr h;
  if (recvRpcHdr(sock, &h) != 0)
  {
    logCommError(sock, errno);
    sendErrReply(sock, SDR_INTERNAL);
    return;
  }
  char *data = nullptr;
  if (h.len >= 1)
  {
    if (h.len > SDR_MAX_REQUEST || (data = static_cast<char *>(malloc(h.len))) == nullptr)
    {
      SDR_PRINT("sdrServ: Out of memory\n");
      sendErrReply(sock, SDR_INTERNAL);
      return;
    }
    if (fullRecv(sock, data, h.len) != 0)
    {
      logCommError(sock, errno);
      sendErrReply(sock, SDR_INTERNAL);
      free(data);
      return;
    }
  }
  if (h.type > SDR_SET_OBJ_SINGLE)
  {
    SDR_PRINT("sdrServ: Unsupported message type: %d\n", h.type);
    sendErrReply(sock, SDR_UNKNOWN_REQ);
    free(data);
    return;
  }
  lockState(0);
  serverState_t *s = globStateP;
  if (s == nullptr)
    sendErrReply(sock, SDR_INTERNAL);
  else
    s->handlers[h.type](s, sock, data, h.len);
  unlockState(0);
  free(data);
}

int handlerGetObj(serverState_t *s, int sock, const char *, uint32_t)
{
  if (s->replyBuf == nullptr)
    return sendErrReply(sock, SDR_INTERNAL);
  if (s->generation == 0)
    return sendErrReply(sock, SDR_DISABLED);
  return sendReply(sock, SDR_REPLY_GET_OBJ, s->replyBuf, s->objLen);
}

int handlerGetObjSdr(serverState_t *s, int sock, const char *data, uint32_t len)
{
  // The client's generation must come with the request.
  if (data == nullptr || len < 4)
    return sendErrReply(sock, SDR_INTERNAL);
  if (s->replyBuf == nullptr)
    return sendErrReply(sock, SDR_INTERNAL);
  if (s->generation == 0)
    return sendErrReply(sock, SDR_DISABLED);
  int clientGen = static_cast<int>(LoadBe32(data));
  size_t n = clientGen == s->generation ? s->objLen : s->objLen + s->fileLen;
  return sendReply(sock, SDR_REPLY_GET_OBJ_SDR, s->replyBuf, n);
}

int handlerSetObj(serverState_t *cur, int sock, const char *data, uint32_t len)
{
  unlockState(0);
  lockState(1);
  serverState_t *old = nullptr;
  int err = 0;
  bool stale = false, installed = false;
  cur = globStateP;
  if (cur == nullptr)
    err = SDR_INTERNAL;
  else if (cur->role != SDR_ROLE_PRIMARY)
  {
    sendErrReply(sock, SDR_NOT_PRIMARY);
    unlockState(1);
    lockState(0);
    return 0;
  }
  serverState_t *s = nullptr;
  if (err == 0 && (data == nullptr || len == 0))
    err = SDR_OBJ_FORMAT;
  if (err == 0)
  {
    err = prepareObjCommit(cur, data, len, &s, &stale);
    if (err == ENOMEM || err == SDR_NOMEM)
      err = SDR_INTERNAL;
  }
  if (err == 0)
  {
    if (s->backupName != nullptr)
    {
      int backupCode = 0;
      uint16_t type = commitToBackup(s, data, len, &err, &backupCode);
      if (type == SDR_REPLY_ERROR)
      {
        SDR_PRINT("sdrServ: Commit aborted by %s, err %d\n", s->backupName, backupCode);
        err = backupCode;
      }
      else if (type == SDR_REPLY_SET_SINGLE_STALE)
        stale = true;
      else if (type != SDR_REPLY_SET_SINGLE && err == 0)
        err = SDR_INTERNAL;
    }
    if (err == 0)
    {
      old = globStateP;
      globStateP = s;
      s = nullptr;
      installed = true;
    }
  }
  if (stale && globStateP != nullptr)
  {
    globStateP->generation = 0;
    rpchdr h = {0, SDR_REPLY_SET_OBJ_STALE, 0};
    sendRpcHdr(sock, &h);
  }
  else if (installed)
  {
    rpchdr h = {0, SDR_REPLY_SET_OBJ, 0};
    sendRpcHdr(sock, &h);
  }
  else
  {
    SDR_PRINT("sdrServ: Unable to commit the new Kova Object '%.*s', err %d\n", static_cast<int>(len),
              data != nullptr ? data : "", err);
    sendErrReply(sock, err);
  }
  freeServerState(s);
  unlockState(1);
  lockState(0);
  freeServerState(old);
  return 0;
}

int handlerSetObjSingle(serverState_t *cur, int sock, const char *data, uint32_t len)
{
  if (cur->role != SDR_ROLE_PRIMARY && cur->role != SDR_ROLE_BACKUP)
    return sendErrReply(sock, SDR_NOT_SERVER);
  if (data == nullptr || len == 0)
    return sendErrReply(sock, SDR_OBJ_FORMAT);
  serverState_t *s = nullptr;
  bool stale = false;
  int err = prepareObjCommit(cur, data, len, &s, &stale);
  if (err != 0)
    return sendErrReply(sock, err == SDR_NOMEM || err == ENOMEM ? SDR_INTERNAL : err);
  if (stale)
    s->generation = 0;
  rpchdr h = {0, stale ? SDR_REPLY_SET_SINGLE_STALE : SDR_REPLY_SET_SINGLE, 0};
  if (sendRpcHdr(sock, &h) != 0)
  {
    logCommError(sock, errno);
    freeServerState(s);
    return -1;
  }
  unlockState(0);
  lockState(1);
  serverState_t *old = globStateP;
  globStateP = s;
  unlockState(1);
  lockState(0);
  freeServerState(old);
  return 0;
}

int handlerErrNotServer(serverState_t *, int sock, const char *, uint32_t)
{
  return sendErrReply(sock, SDR_NOT_SERVER);
}
