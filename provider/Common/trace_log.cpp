// The binary trace log.
#include "vtsp_trace.h"

#include "vtsp_bastbl.h"
#include "vtsp_errlog.h"
#include "vtsp_lock.h"

#include <cstdio>
#include <cstring>

#define VTSP_TRACE_FILE "TspTrace"
#define VTSP_TRCINIT_FILE "TspInitialize.log"

static DWORD le16(const BYTE *p) { return (DWORD)p[0] | ((DWORD)p[1] << 8); }
static DWORD le32(const BYTE *p) {
  return (DWORD)p[0] | ((DWORD)p[1] << 8) | ((DWORD)p[2] << 16) | ((DWORD)p[3] << 24);
}

// Start-up traffic: everything but commands, internal records, command
// answers and keep-alives; requests and answers only of the advanced-mode
// query; events only of code 0x3F.
static BOOL for_initlog(BYTE kind, BYTE sub) {
  switch (kind) {
  case 'C':
  case 'Z':
  case 'c':
  case 'k':
    return FALSE;
  case 'R':
  case 'r':
    return sub == 0x42;
  case 'e':
    return sub == 0x3F;
  default:
    return TRUE;
  }
}

// A known length shorter than a record's header means the header itself is
// not there to read: such a record is traced without data. Length 0 means the
// caller vouches for a whole record.
static bool covers(DWORD length, DWORD header) { return length == 0 || length >= header; }

DWORD com_dtspTraceRecord(DWORD type, const void *record, DWORD length, const SYSTEMTIME *st, BYTE *out,
                          BOOL *initlog) {
  const BYTE *rec = (const BYTE *)record;
  BYTE kind = 'Z', sub = 0;
  const BYTE *data = NULL;
  DWORD n = 0;

  switch (type) {
  case VTSP_TRC_REQSEND:
  case VTSP_TRC_REQRECV:
    // A request record: the frame from byte 15 for its own length at 13-14;
    // a record without a frame carries no data (and says so).
    if (rec != NULL && covers(length, 17) && le32(rec + 8) >= 3) {
      kind = rec[15];
      sub = rec[16];
      data = rec + 15;
      n = le16(rec + 13);
      if (length != 0) n = (length > 15) ? (n < length - 15 ? n : length - 15) : 0;
    }
    break;
  case VTSP_TRC_DGSEND:
    if (rec != NULL && covers(length, 10)) {
      kind = rec[8];
      sub = rec[9];
      data = rec + 8;
      n = le32(rec + 4) & 0xFFFF;
      if (length != 0) n = (length > 8) ? (n < length - 8 ? n : length - 8) : 0;
    }
    break;
  case VTSP_TRC_DGRECV:
    if (rec != NULL && covers(length, 9)) {
      kind = rec[7];
      sub = rec[8];
      data = rec + 7;
      n = le16(rec + 5);
      if (length != 0) n = (length > 7) ? (n < length - 7 ? n : length - 7) : 0;
    }
    break;
  case VTSP_TRC_INTERNAL:
    data = rec;
    n = rec ? length : 0;
    break;
  default:
    return 0;
  }
  if (n > VTSP_TRACE_DATAMAX) n = VTSP_TRACE_DATAMAX;
  if (initlog) *initlog = for_initlog(kind, sub);

  char head[VTSP_TRACE_HEADLEN + 8];
  snprintf(head, sizeof(head), "<%02u>[%02u:%02u:%02u.%03u]", (unsigned)(type % 100), (unsigned)(st->wHour % 100),
           (unsigned)(st->wMinute % 100), (unsigned)(st->wSecond % 100), (unsigned)(st->wMilliseconds % 1000));
  DWORD pos = 0;
  memcpy(out, head, VTSP_TRACE_HEADLEN);
  pos += VTSP_TRACE_HEADLEN;
  out[pos++] = 0x10;
  out[pos++] = 0x02;
  out[pos++] = (BYTE)(n & 0xFF);
  out[pos++] = (BYTE)(n >> 8);
  if (n > 0) memcpy(out + pos, data, n);
  pos += n;
  out[pos++] = 0x10;
  out[pos++] = 0x03;
  return pos;
}

static int append_file(const char *path, const BYTE *buf, DWORD size) {
  FILE *fp = plat_fopen(path, "ab");
  if (fp == NULL) return VTSP_NG;
  size_t w = fwrite(buf, 1, size, fp);
  int rc = (fclose(fp) == 0 && w == size) ? VTSP_OK : VTSP_NG;
  return rc;
}

static long file_size(const char *path) {
  FILE *fp = plat_fopen(path, "rb");
  if (fp == NULL) return 0;
  long size = 0;
  if (fseek(fp, 0, SEEK_END) == 0) size = ftell(fp);
  fclose(fp);
  return size < 0 ? 0 : size;
}

int com_dtspTraceLog(DWORD type, const void *record, DWORD length) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == NULL) return VTSP_NG;
  if (type != VTSP_TRC_REQSEND && type != VTSP_TRC_DGSEND && type != VTSP_TRC_DGRECV && type != VTSP_TRC_INTERNAL &&
      type != VTSP_TRC_REQRECV)
    return VTSP_OK;

  SYSTEMTIME st;
  GetLocalTime(&st);
  BYTE rec[VTSP_TRACE_RECMAX];
  BOOL initlog = FALSE;
  DWORD size = com_dtspTraceRecord(type, record, length, &st, rec, &initlog);
  BOOL daily = (b->dwLoglvl & type) != 0;
  if (!daily && !initlog) return VTSP_OK;
  // Without the folders from the core start there is nowhere to write.
  char logdir[VTSP_PATH_MAX];
  char trcdir[VTSP_PATH_MAX];
  com_dtspCopyLogDirs(logdir, trcdir);
  if (trcdir[0] == '\0' || logdir[0] == '\0') return VTSP_NG;

  char dailypath[VTSP_PATH_MAX + 64];
  char initpath[VTSP_PATH_MAX + 64];
  snprintf(dailypath, sizeof(dailypath), "%s\\%s_%04u%02u%02u.Log", trcdir, VTSP_TRACE_FILE,
           (unsigned)st.wYear % 10000, (unsigned)st.wMonth % 100, (unsigned)st.wDay % 100);
  snprintf(initpath, sizeof(initpath), "%s\\%s", logdir, VTSP_TRCINIT_FILE);

  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  int lrc = com_ShiteiSemLock(VTSP_LOCK_TRCLOG, NULL, VTSP_LOG_LOCKWAIT, &c, &d);
  if (lrc == VTSP_NG) return VTSP_NG;
  BOOL held = (lrc == VTSP_OK);

  int rc = VTSP_OK;
  if (daily && append_file(dailypath, rec, size) != VTSP_OK) rc = VTSP_NG;
  if (rc == VTSP_OK && initlog && file_size(initpath) <= VTSP_TRCINIT_LIMIT &&
      append_file(initpath, rec, size) != VTSP_OK)
    rc = VTSP_NG;

  if (held && com_ShiteiSemUnLock(VTSP_LOCK_TRCLOG, NULL, &c, &d) != VTSP_OK) return VTSP_NG;
  return rc;
}
