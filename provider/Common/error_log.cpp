// The error log Tsp.Log, its rotation, the event-log reports, the log
// folders and the fallback file.
//
// The log is a text file in the system's ANSI code page (lines end with
// CR LF). The Japanese texts are kept in UTF-8 here and converted to the
// ANSI code page when a language is chosen; with the platform's default
// code page (UTF-8) that conversion changes nothing.
#include "vtsp_errlog.h"

#include "error_catalogue.h"
#include "vtsp_bastbl.h"
#include "vtsp_lock.h"
#include "vtsp_registry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

char G_tsp_speclang[16] = "";
char G_tsp_logdir[VTSP_PATH_MAX] = "";
char G_tsp_trcdir[VTSP_PATH_MAX] = "";

#define VTSP_ERRCAT_ITEMMAX 24    // highest item number of any category
#define VTSP_FREETEXT_MAX 4096    // free text kept in a record
#define VTSP_ERRTEXT_MAX 512      // text of a code with its suffixes

#define VTSP_ERRLOG_FILE "Tsp.Log"
#define VTSP_ERRLOG_OLDFILE "TspOld.Log"
#define VTSP_TRCINIT_FILE "TspInitialize.log"
#define VTSP_FALLBACK_FILE "ORVELATSPSHOKIERR.TXT"
#define VTSP_FALLBACK_OLDFILE "ORVELATSPSHOKIERRKYU.TXT"
#define VTSP_EVENTSOURCE "TLV_TSP"

// The working tables that the record reads.
static const char *s_catname[VTSP_ERRCAT_COUNT];
static const char *s_items[VTSP_ERRCAT_COUNT][VTSP_ERRCAT_ITEMMAX + 1];
static int s_catmax[VTSP_ERRCAT_COUNT];
static VTSP_ERRTEXTS s_texts;
static const char *s_noinst1;
static const char *s_noinst2;
static BOOL s_loaded = FALSE;

// Converted texts of the current language.
static char s_pool[16384];
static size_t s_poolused = 0;

// Any thread may write a record, choose the language or find the log
// folder: the texts and both folder names are read and written under this
// lock only. A record is written whole under it, so it also keeps the
// records of this process apart where the "ERRLOG" lock does not exist yet.
static std::mutex s_textlock;

// UTF-8 text to the ANSI code page, bounded by size; copied as it is when the
// code page is UTF-8 or the conversion fails.
static void acp_text(const char *utf8, char *out, size_t size) {
  if (size == 0) return;
  out[0] = '\0';
  if (GetACP() != CP_UTF8) {
    WCHAR wide[1024];
    int wn = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, (int)(sizeof(wide) / sizeof(wide[0])));
    if (wn > 0 && WideCharToMultiByte(CP_ACP, 0, wide, -1, out, (int)size, NULL, NULL) > 0) return;
  }
  snprintf(out, size, "%s", utf8);
}

static const char *pool_text(const char *utf8) {
  if (GetACP() == CP_UTF8) return utf8;
  size_t room = sizeof(s_pool) - s_poolused;
  if (room < 2) return utf8;
  char *dst = s_pool + s_poolused;
  acp_text(utf8, dst, room);
  s_poolused += strlen(dst) + 1;
  return dst;
}

static void load_language(BOOL japanese) {
  s_poolused = 0;
  for (int i = 0; i < VTSP_ERRCAT_COUNT; i++) {
    const VTSP_ERRCATDEF *def = &G_tsp_errcat_def[i];
    const char *const *items = japanese ? def->jpitems : def->enitems;
    int max = (items[0][0] - '0') * 10 + (items[0][1] - '0');
    if (max > VTSP_ERRCAT_ITEMMAX) max = VTSP_ERRCAT_ITEMMAX;
    s_catmax[i] = max;
    s_catname[i] = japanese ? pool_text(def->jpname) : def->enname;
    s_items[i][0] = NULL;
    for (int k = 1; k <= max; k++) s_items[i][k] = items[k] ? (japanese ? pool_text(items[k]) : items[k]) : NULL;
  }
  const VTSP_ERRTEXTS *t = japanese ? &G_tsp_errtexts_jp : &G_tsp_errtexts_en;
  s_texts.errlabel = pool_text(t->errlabel);
  s_texts.infolabel = pool_text(t->infolabel);
  s_texts.warnlabel = pool_text(t->warnlabel);
  s_texts.detaillabel = pool_text(t->detaillabel);
  s_texts.freelabel = pool_text(t->freelabel);
  s_texts.itemerr1 = pool_text(t->itemerr1);
  s_texts.itemerr2 = pool_text(t->itemerr2);
  s_texts.unknown = pool_text(t->unknown);
  s_texts.lockerr = pool_text(t->lockerr);
  s_texts.locktimeout = pool_text(t->locktimeout);
  s_texts.lockother = pool_text(t->lockother);
  s_noinst1 = pool_text(VTSP_ERRLOG_NOINSTPATH1);
  s_noinst2 = pool_text(VTSP_ERRLOG_NOINSTPATH2);
  snprintf(G_tsp_speclang, sizeof(G_tsp_speclang), "%s", japanese ? "Japanese" : "English");
  s_loaded = TRUE;
}

int com_dtspSetErrLogLang() {
  std::lock_guard<std::mutex> guard(s_textlock);
  char lang[VTSP_REG_TEXTMAX];
  DWORD len = sizeof(lang);
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  BOOL japanese = com_QueryRegSZData(VTSP_REG_ROOT, VTSP_REG_COMMON, "language", lang, &len, &code, &detail) ==
                      VTSP_OK &&
                  strcmp(lang, "Japanese") == 0;
  load_language(japanese);
  return VTSP_OK;
}

// A record written before any language was chosen is in English.
static void ensure_language() {
  if (!s_loaded) load_language(FALSE);
}

static void err_text(VTSP_ERRCODE code, char *out, size_t size) {
  ensure_language();
  DWORD cat = VTSP_ERRCAT(code);
  DWORD item = VTSP_ERRITEM(code);
  for (int i = 0; i < VTSP_ERRCAT_COUNT; i++) {
    if (G_tsp_errcat_def[i].category != cat) continue;
    int max = s_catmax[i];
    if (item == 0) {
      snprintf(out, size, "%s%s00)", s_catname[i], s_texts.itemerr1);
    } else if ((int)item > max) {
      snprintf(out, size, "%s%s%02u%s%02d)", s_catname[i], s_texts.itemerr1, (unsigned)item, s_texts.itemerr2, max);
    } else if (s_items[i][item] != NULL) {
      snprintf(out, size, "%s", s_items[i][item]);
    } else {
      // An item in range that has no text: the generic text with the code.
      snprintf(out, size, "%s%x)", s_texts.unknown, (unsigned)(code & 0xFFFF));
    }
    return;
  }
  snprintf(out, size, "%s%x)", s_texts.unknown, (unsigned)(code & 0xFF00));
}

void com_dtspErrText(VTSP_ERRCODE code, char *out, size_t size) {
  std::lock_guard<std::mutex> guard(s_textlock);
  err_text(code, out, size);
}

static BOOL is_info(VTSP_ERRCODE code) {
  return code == 0x1001 || code == 0x1002 || code == 0x1005 || code == 0x1006 || code == 0x100A || code == 0x100B;
}

static BOOL is_warning(VTSP_ERRCODE code) {
  return code == 0x0408 || code == 0x0409 || code == 0x1008 || code == 0x1009 || code == 0x6017 || code == 0x6018;
}

static BOOL is_reported(VTSP_ERRCODE code) {
  DWORD cat = code & 0xFF00;
  return cat == 0x0100 || cat == 0x0300 || cat == 0x0400 || cat == 0x1000 || code == 0x0501 || code == 0x7001 ||
         code == 0x7003 || code == 0x7005;
}

// Local time in the asctime form, without the newline.
static void time_text(char *out, size_t size) {
  static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = time(NULL);
  struct tm tmv;
  localtime_r(&now, &tmv);
  snprintf(out, size, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", days[tmv.tm_wday % 7], months[tmv.tm_mon % 12], tmv.tm_mday,
           tmv.tm_hour, tmv.tm_min, tmv.tm_sec, tmv.tm_year + 1900);
}

// A path rooted without a drive ("\Log") means the root of the current
// drive, which is C: on this platform.
static void drive_path(const char *path, char *out, size_t size) {
  if (path[0] == '\\' && path[1] != '\\')
    snprintf(out, size, "C:%s", path);
  else
    snprintf(out, size, "%s", path);
}

static FILE *open_path(const char *path, const char *mode) {
  char p[VTSP_PATH_MAX + 64];
  drive_path(path, p, sizeof(p));
  return plat_fopen(p, mode);
}

static BOOL path_exists(const char *path) {
  char p[VTSP_PATH_MAX + 64];
  drive_path(path, p, sizeof(p));
  return GetFileAttributesA(p) != INVALID_FILE_ATTRIBUTES;
}

int com_dtspChangeFileBySize(const char *path, DWORD limit, const char *oldpath) {
  char p[VTSP_PATH_MAX + 64];
  char o[VTSP_PATH_MAX + 64];
  drive_path(path, p, sizeof(p));
  drive_path(oldpath, o, sizeof(o));

  FILE *fp = plat_fopen(p, "rb");
  if (fp == NULL) return VTSP_OK;
  long size = -1;
  if (fseek(fp, 0, SEEK_END) == 0) size = ftell(fp);
  if (fclose(fp) != 0) return VTSP_NG;
  if (size >= 0 && (unsigned long)size <= limit) return VTSP_OK;

  // One rename that replaces the old file: there is no moment in which a
  // full file has been deleted but not yet replaced, and a writer that comes
  // second finds the source gone, which means another writer has already
  // rotated it.
  if (MoveFileExA(p, o, MOVEFILE_REPLACE_EXISTING)) return VTSP_OK;
  if (GetFileAttributesA(p) == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND) return VTSP_OK;
  return VTSP_NG;
}

// The append and the rotation of a log file are kept whole against every
// other writer of the same folder, in this process or another (the
// configuration session writes the same log): otherwise one writer can
// measure the file, another rotate it and start a new one, and the first
// then rename the new, nearly empty file over the full one it never saw.
// The folder itself is locked, so that the lock outlives every rename of the
// files in it. Held for one record only, and never a reason to lose the
// record: without it the record is written unprotected. Returns the lock, or
// -1 when there is none.
static int lock_folder_of(const char *path) {
  char p[VTSP_PATH_MAX + 64];
  drive_path(path, p, sizeof(p));
  std::string native = plat_ResolvePath(p);
  size_t slash = native.find_last_of('/');
  std::string folder = slash == std::string::npos ? std::string(".")
                       : slash == 0                ? std::string("/")
                                                   : native.substr(0, slash);
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

static void unlock_folder(int lock) {
  if (lock >= 0) close(lock);  // closing the descriptor releases the lock
}

static void unlock_errlog(BOOL held) {
  if (!held) return;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  com_ShiteiSemUnLock(VTSP_LOCK_ERRLOG, NULL, &c, &d);
}

int com_dtspErrLog(VTSP_ERRCODE code, DWORD detail, char *freetext) {
  if (code == VTSP_ERR_EVT_SEARCHMISS) return VTSP_OK;
  std::lock_guard<std::mutex> guard(s_textlock);
  ensure_language();

  // The log folder, once: from the installation path, else the root of the
  // current drive.
  BOOL rootfile = FALSE;
  BOOL noinst = FALSE;
  if (G_tsp_logdir[0] == '\0') {
    char inst[VTSP_REG_TEXTMAX];
    DWORD len = sizeof(inst);
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    char dir[VTSP_PATH_MAX];
    int n = -1;
    if (com_QueryRegSZData(VTSP_REG_ROOT, VTSP_REG_COMMON, "instpath", inst, &len, &c, &d) == VTSP_OK)
      n = snprintf(dir, sizeof(dir), "%s\\Log", inst);
    if (n >= 0 && (size_t)n < sizeof(dir)) {
      memcpy(G_tsp_logdir, dir, (size_t)n + 1);
    } else if (freetext != NULL) {
      noinst = TRUE;
      rootfile = TRUE;
    } else {
      snprintf(G_tsp_logdir, sizeof(G_tsp_logdir), "\\Log");
    }
  }

  if (!rootfile && G_tsp_bastblp != NULL && (G_tsp_bastblp->dwLoglvl & VTSP_LOGLVL_ERRLOG) == 0) return VTSP_OK;

  char text[VTSP_ERRTEXT_MAX];
  err_text(code, text, sizeof(text) - 64);

  char now[64];
  time_text(now, sizeof(now));

  // The lock, when the lock set exists; a record is never lost for it.
  BOOL held = FALSE;
  if (G_tsp_semERRLOG != NULL) {
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    int rc = com_ShiteiSemLock(VTSP_LOCK_ERRLOG, NULL, VTSP_LOG_LOCKWAIT, &c, &d);
    const char *suffix = NULL;
    if (rc == VTSP_OK)
      held = TRUE;
    else if (rc == VTSP_NG)
      suffix = s_texts.lockerr;
    else if (rc == VTSP_TIMEOUT)
      suffix = s_texts.locktimeout;
    else
      suffix = s_texts.lockother;
    if (suffix) strncat(text, suffix, sizeof(text) - strlen(text) - 1);
  }

  char path[VTSP_PATH_MAX + 32];
  char oldpath[VTSP_PATH_MAX + 32];
  const char *folder = rootfile ? "" : G_tsp_logdir;
  snprintf(path, sizeof(path), "%s\\%s", folder, VTSP_ERRLOG_FILE);
  snprintf(oldpath, sizeof(oldpath), "%s\\%s", folder, VTSP_ERRLOG_OLDFILE);

  int folderlock = lock_folder_of(path);
  FILE *fp = open_path(path, "a");
  if (fp == NULL) {
    unlock_folder(folderlock);
    unlock_errlog(held);
    return VTSP_NG;
  }

  // The free text of the record: the caller's text (with the sentences about
  // the installation path), cut or blanked at its first "!". The caller's
  // buffer is only changed within its own length.
  size_t flen = 0;
  char ft[VTSP_FREETEXT_MAX + 256];
  ft[0] = '\0';
  if (freetext != NULL) {
    flen = strlen(freetext);
    snprintf(ft, sizeof(ft), "%s%s%s", freetext, noinst ? s_noinst1 : "", noinst ? s_noinst2 : "");
    BOOL japanese = strcmp(G_tsp_speclang, "Japanese") == 0;
    char *bang = strchr(ft, '!');
    if (bang != NULL) {
      size_t at = (size_t)(bang - ft);
      *bang = japanese ? ' ' : '\0';
      if (at < flen) freetext[at] = japanese ? ' ' : '\0';
    }
  }

  const char *label = is_info(code) ? s_texts.infolabel : is_warning(code) ? s_texts.warnlabel : s_texts.errlabel;
  char l1[96], l2[VTSP_ERRTEXT_MAX + 128], l3[96], l4[sizeof(ft) + 96], l5[81];
  snprintf(l1, sizeof(l1), "[%s]    ", now);
  snprintf(l2, sizeof(l2), "[%s%04x    %s]    ", label, (unsigned)(code & 0xFFFF), text);
  snprintf(l3, sizeof(l3), "[%s%ld]    ", s_texts.detaillabel, (long)(LONG)detail);
  l4[0] = '\0';
  if (freetext != NULL) snprintf(l4, sizeof(l4), "[%s%s]    ", s_texts.freelabel, ft);
  memset(l5, '-', 80);
  l5[80] = '\0';

  BOOL written = fprintf(fp, "%s\n%s\n%s\n", l1, l2, l3) > 0;
  if (freetext != NULL) written = written && fprintf(fp, "%s\n", l4) > 0;
  written = written && fprintf(fp, "%s\n", l5) > 0;
  if (fclose(fp) != 0) written = FALSE;
  if (freetext != NULL) memset(freetext, 0, flen);
  if (!written) {
    unlock_folder(folderlock);
    unlock_errlog(held);
    return VTSP_NG;
  }

  int rotated = com_dtspChangeFileBySize(path, VTSP_ERRLOG_LIMIT, oldpath);
  unlock_folder(folderlock);
  if (rotated != VTSP_OK) {
    unlock_errlog(held);
    return VTSP_NG;
  }

  if (is_reported(code)) {
    WORD type = EVENTLOG_ERROR_TYPE;
    DWORD id = 0x40000100;
    if (is_info(code)) {
      type = EVENTLOG_INFORMATION_TYPE;
      id = 0xC0000102;
    } else if (is_warning(code)) {
      type = EVENTLOG_WARNING_TYPE;
      id = 0x80000101;
    }
    LPCSTR strings[5] = {l1, l2, l3, l4, ""};
    HANDLE src = RegisterEventSourceA(NULL, VTSP_EVENTSOURCE);
    if (src == NULL) {
      unlock_errlog(held);
      return VTSP_NG;
    }
    BOOL ok = ReportEventA(src, type, 0, id, NULL, 5, 0, strings, NULL);
    DeregisterEventSource(src);
    if (!ok) {
      unlock_errlog(held);
      return VTSP_NG;
    }
  }

  if (held) {
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    if (com_ShiteiSemUnLock(VTSP_LOCK_ERRLOG, NULL, &c, &d) != VTSP_OK) return VTSP_NG;
  }
  SetLastError(0);
  return VTSP_OK;
}

// Appends one line to the fallback file in the current folder.
static void fallback_line(const char *utf8_format, const char *now, int err, BOOL with_errno) {
  char format[256];
  char line[512];
  acp_text(utf8_format, format, sizeof(format));
  if (with_errno)
    snprintf(line, sizeof(line), format, now, err);
  else
    snprintf(line, sizeof(line), format, now);
  FILE *fp = plat_fopen(VTSP_FALLBACK_FILE, "a");
  if (fp == NULL) return;
  fputs(line, fp);
  fclose(fp);
}

// _mkdir of the C runtime: 0, or -1 with errno.
static int make_dir(const char *path) {
  std::string native = plat_ResolvePath(path);
  return mkdir(native.c_str(), 0777);
}

void com_dtspCopyLogDirs(char *logdir, char *trcdir) {
  std::lock_guard<std::mutex> guard(s_textlock);
  memcpy(logdir, G_tsp_logdir, sizeof(G_tsp_logdir));
  memcpy(trcdir, G_tsp_trcdir, sizeof(G_tsp_trcdir));
}

int com_dtspMakeLogDir() {
  char now[64];
  time_text(now, sizeof(now));

  char inst[VTSP_REG_TEXTMAX];
  DWORD len = sizeof(inst);
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (com_QueryRegSZData(VTSP_REG_ROOT, VTSP_REG_COMMON, "instpath", inst, &len, &c, &d) != VTSP_OK) {
    if (com_dtspChangeFileBySize(VTSP_FALLBACK_FILE, VTSP_ERRLOG_LIMIT, VTSP_FALLBACK_OLDFILE) != VTSP_OK)
      return VTSP_NG;
    fallback_line("%s レジストリからインストールパスを取得で失敗\n", now, 0, FALSE);
    return VTSP_NG;
  }

  char trcdir[VTSP_PATH_MAX];
  char logdir[VTSP_PATH_MAX];
  int nt = snprintf(trcdir, sizeof(trcdir), "%s\\TspTrace", inst);
  int nl = snprintf(logdir, sizeof(logdir), "%s\\Log", inst);

  // Folders whose path does not fit the fixed fields are not usable.
  if (nt < 0 || (size_t)nt >= sizeof(trcdir)) {
    fallback_line("%s トレース用ディレクトリの作成で失敗 errno=%d\n", now, ENAMETOOLONG, TRUE);
    return VTSP_NG;
  }
  if (make_dir(trcdir) != 0 && errno != EACCES && errno != EEXIST) {
    fallback_line("%s トレース用ディレクトリの作成で失敗 errno=%d\n", now, errno, TRUE);
    return VTSP_NG;
  }
  if (nl < 0 || (size_t)nl >= sizeof(logdir)) {
    fallback_line("%s ログ用ディレクトリの作成で失敗 errno=%d\n", now, ENAMETOOLONG, TRUE);
    return VTSP_NG;
  }
  if (make_dir(logdir) != 0 && errno != EACCES && errno != EEXIST) {
    fallback_line("%s ログ用ディレクトリの作成で失敗 errno=%d\n", now, errno, TRUE);
    return VTSP_NG;
  }
  {
    std::lock_guard<std::mutex> guard(s_textlock);
    memcpy(G_tsp_trcdir, trcdir, (size_t)nt + 1);
    memcpy(G_tsp_logdir, logdir, (size_t)nl + 1);
  }

  char init[VTSP_PATH_MAX + 32];
  snprintf(init, sizeof(init), "%s\\%s", logdir, VTSP_TRCINIT_FILE);
  if (path_exists(init) && !DeleteFileA(init)) return VTSP_NG;
  return VTSP_OK;
}
