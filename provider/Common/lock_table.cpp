// The lock table: fixed locks in globals, per-port locks in arrays indexed by
// port number - 1. The arrays stay with the lock table instead of the device
// tables, so a lock asked for while the tables are being rebuilt is found
// missing (NULL) instead of being looked up in freed memory.
#include "vtsp_lock.h"

#include "vtsp_bastbl.h"
#include "vtsp_errlog.h"
#include "vtsp_lockorder.h"

#include <atomic>
#include <cstdio>
#include <cstring>

HANDLE G_tsp_semERRLOG = NULL;
HANDLE G_tsp_semTSPSTR = NULL;
HANDLE G_tsp_semTRCLOG = NULL;
HANDLE G_tsp_semBASETBL = NULL;
HANDLE G_tsp_semCONFTBL = NULL;
HANDLE G_tsp_semCOMPTBL = NULL;
HANDLE G_tsp_semPARK = NULL;
HANDLE G_tsp_semDLLDBG = NULL;
HANDLE G_tsp_semPBXSDRV = NULL;

static HANDLE s_semLineE[VTSP_PORTNUM_MAX];  // extensions and virtual extensions
static HANDLE s_semLineT[VTSP_PORTNUM_MAX];  // trunks
static HANDLE s_semPhone[VTSP_PORTNUM_MAX];  // phones

// The thread that holds each line lock (0: none), so that a thread can tell
// that it holds a line already: TAPI may query a line from inside an event
// that the receive thread raises while it holds that line.
static std::atomic<DWORD> s_ownLineE[VTSP_PORTNUM_MAX];
static std::atomic<DWORD> s_ownLineT[VTSP_PORTNUM_MAX];

typedef struct {
  const char *name;
  DWORD stage;
  HANDLE *hnd;
} VTSP_FIXEDLOCK;

// In the order they are made.
static const VTSP_FIXEDLOCK s_fixed[] = {
    {VTSP_LOCK_ERRLOG, VTSP_STG_ERRLOG, &G_tsp_semERRLOG},
    {VTSP_LOCK_TSPSTR, VTSP_STG_TSPSTR, &G_tsp_semTSPSTR},
    {VTSP_LOCK_TRCLOG, VTSP_STG_TRCLOG, &G_tsp_semTRCLOG},
    {VTSP_LOCK_BASETBL, VTSP_STG_BASETBL, &G_tsp_semBASETBL},
    {VTSP_LOCK_CONFTBL, VTSP_STG_CONFTBL, &G_tsp_semCONFTBL},
    {VTSP_LOCK_COMPTBL, VTSP_STG_COMPTBL, &G_tsp_semCOMPTBL},
    {VTSP_LOCK_PARK, VTSP_STG_PARK, &G_tsp_semPARK},
    {VTSP_LOCK_DLLDBG, VTSP_STG_DLLDBG, &G_tsp_semDLLDBG},
    {VTSP_LOCK_PBXSDRV, VTSP_STG_PBXSDRV, &G_tsp_semPBXSDRV},
};
#define VTSP_FIXEDLOCK_COUNT (sizeof(s_fixed) / sizeof(s_fixed[0]))

// Three decimal digits ending the name; -1 when not.
static int port_number(const char *digits) {
  for (int i = 0; i < 3; i++)
    if (digits[i] < '0' || digits[i] > '9') return -1;
  if (digits[3] != '\0') return -1;
  return (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
}

int com_SemLineNamChk(const char *name, int *index) {
  if (name == NULL) return VTSP_NG;
  if (strncmp(name, VTSP_LOCK_LINE, 4) == 0) {
    if (G_tsp_bastblp == NULL || name[4] == '\0') return VTSP_NG;
    int n = port_number(name + 5);
    if (n < 1) return VTSP_NG;
    DWORD num = (DWORD)n;
    if (name[4] == 'E') {
      if (num > G_tsp_bastblp->ext_portnum + G_tsp_bastblp->vext_portnum) return VTSP_NG;
    } else if (name[4] == 'T') {
      if (num > G_tsp_bastblp->trk_portnum) return VTSP_NG;
    } else {
      return VTSP_NG;
    }
    if (index) *index = n - 1;
    return VTSP_OK;
  }
  if (strncmp(name, VTSP_LOCK_PHONE, 5) == 0) {
    if (G_tsp_bastblp == NULL || name[5] != 'E') return VTSP_NG;
    int n = port_number(name + 6);
    if (n < 1 || (DWORD)n > G_tsp_bastblp->ext_portnum) return VTSP_NG;
    if (index) *index = n - 1;
    return VTSP_OK;
  }
  for (size_t i = 0; i < VTSP_FIXEDLOCK_COUNT; i++) {
    if (strcmp(name, s_fixed[i].name) == 0) {
      if (index) *index = -2;
      return VTSP_OK;
    }
  }
  return VTSP_NG;
}

// Where the handle of a valid full name is kept.
static HANDLE *sem_slot(const char *name, int index) {
  if (index == -2) {
    for (size_t i = 0; i < VTSP_FIXEDLOCK_COUNT; i++)
      if (strcmp(name, s_fixed[i].name) == 0) return s_fixed[i].hnd;
    return NULL;
  }
  if (index < 0 || index >= VTSP_PORTNUM_MAX) return NULL;
  if (name[0] == 'P') return &s_semPhone[index];
  if (name[4] == 'T') return &s_semLineT[index];
  return &s_semLineE[index];
}

// The holder word of a full "LINE" name; NULL for every other lock.
static std::atomic<DWORD> *line_owner(const char *name) {
  int index = 0;
  if (name == NULL || strncmp(name, VTSP_LOCK_LINE, 4) != 0 || com_SemLineNamChk(name, &index) != VTSP_OK ||
      index < 0 || index >= VTSP_PORTNUM_MAX)
    return NULL;
  return name[4] == 'T' ? &s_ownLineT[index] : &s_ownLineE[index];
}

int com_SemHndGetFromName(const char *name, HANDLE *hnd) {
  int index = 0;
  if (com_SemLineNamChk(name, &index) != VTSP_OK) return VTSP_NG;
  HANDLE *slot = sem_slot(name, index);
  if (slot == NULL) return VTSP_NG;
  *hnd = *slot;
  return VTSP_OK;
}

int com_SetSemaph(const char *name, VTSP_ERRCODE *code, DWORD *detail) {
  int index = 0;
  HANDLE *slot = NULL;
  if (com_SemLineNamChk(name, &index) != VTSP_OK || (slot = sem_slot(name, index)) == NULL) {
    *code = VTSP_ERR_SEM_CREATE;
    *detail = 0;
    return VTSP_NG;
  }
  // A second make would lose the first handle.
  if (*slot != NULL) {
    *code = VTSP_ERR_SEM_EXIST;
    *detail = 0;
    return VTSP_NG;
  }
  HANDLE h = CreateSemaphoreA(NULL, 1, 1, NULL);
  if (h == NULL) {
    *code = VTSP_ERR_SEM_CREATE;
    *detail = GetLastError();
    return VTSP_NG;
  }
  *slot = h;
  return VTSP_OK;
}

int com_DelSemaph(const char *name, VTSP_ERRCODE *code, DWORD *detail) {
  int index = 0;
  HANDLE *slot = NULL;
  if (com_SemLineNamChk(name, &index) != VTSP_OK || (slot = sem_slot(name, index)) == NULL) {
    *code = VTSP_ERR_SEM_CREATE;
    *detail = 0;
    return VTSP_NG;
  }
  HANDLE h = *slot;
  *slot = NULL;
  if (std::atomic<DWORD> *owner = line_owner(name)) owner->store(0);
  if (h != NULL && !CloseHandle(h)) {
    *code = VTSP_ERR_SEM_CLOSE;
    *detail = GetLastError();
    return VTSP_NG;
  }
  return VTSP_OK;
}

// "LINE" / "PHONE" + port text, or the fixed name itself.
static int full_name(const char *name, const char *port, char *out, size_t size) {
  if (name == NULL) return VTSP_NG;
  int n;
  if (strcmp(name, VTSP_LOCK_LINE) == 0 || strcmp(name, VTSP_LOCK_PHONE) == 0)
    n = snprintf(out, size, "%s%s", name, port ? port : "");
  else
    n = snprintf(out, size, "%s", name);
  return (n < 0 || (size_t)n >= size) ? VTSP_NG : VTSP_OK;
}

int com_ShiteiSemLock(const char *name, const char *port, DWORD ms, VTSP_ERRCODE *code, DWORD *detail) {
  char full[VTSP_LOCKNAME_MAX];
  HANDLE h = NULL;
  if (full_name(name, port, full, sizeof(full)) != VTSP_OK || com_SemHndGetFromName(full, &h) != VTSP_OK) {
    *code = VTSP_ERR_SEM_CREATE;
    *detail = 0;
    return VTSP_NG;
  }
  if (h == NULL) {
    *code = VTSP_ERR_SEM_LOCK;
    *detail = ERROR_INVALID_HANDLE;
    return VTSP_NG;
  }
  // A line this thread holds already would be a wait on itself, for good:
  // refused at once, and the caller takes its failure path.
  std::atomic<DWORD> *owner = line_owner(full);
  if (owner != NULL && owner->load() == GetCurrentThreadId()) {
    com_LockOrderTaking(full);
    com_LockOrderTaken(full, FALSE);
    char text[160];
    snprintf(text, sizeof(text), "%s %d  com_ShiteiSemLock TABLE NAME=%s held by this thread", __FILE__, __LINE__,
             full);
    com_dtspErrLog(VTSP_ERR_SEM_LOCK, VTSP_LOCK_HELD_DETAIL, text);
    *code = VTSP_ERR_SEM_LOCK;
    *detail = VTSP_LOCK_HELD_DETAIL;
    return VTSP_NG;
  }
  com_LockOrderTaking(full);
  DWORD w = WaitForSingleObject(h, ms);
  com_LockOrderTaken(full, w == WAIT_OBJECT_0);
  if (w == WAIT_OBJECT_0) {
    if (owner != NULL) owner->store(GetCurrentThreadId());
    return VTSP_OK;
  }
  if (w == WAIT_TIMEOUT) {
    *code = VTSP_ERR_SEM_TIMEOUT;
    *detail = GetLastError();
    return VTSP_TIMEOUT;
  }
  *code = VTSP_ERR_SEM_LOCK;
  *detail = GetLastError();
  return VTSP_NG;
}

int com_ShiteiSemUnLock(const char *name, const char *port, VTSP_ERRCODE *code, DWORD *detail) {
  char full[VTSP_LOCKNAME_MAX];
  HANDLE h = NULL;
  if (full_name(name, port, full, sizeof(full)) != VTSP_OK || com_SemHndGetFromName(full, &h) != VTSP_OK) {
    *code = VTSP_ERR_SEM_CREATE;
    *detail = 0;
    return VTSP_NG;
  }
  // Releasing a free lock fails harmlessly: the count never passes 1.
  if (std::atomic<DWORD> *owner = line_owner(full)) owner->store(0);
  com_LockOrderGiven(full);
  ReleaseSemaphore(h, 1, NULL);
  return VTSP_OK;
}

BOOL com_LineLockHeld(const char *port) {
  char full[VTSP_LOCKNAME_MAX];
  if (full_name(VTSP_LOCK_LINE, port, full, sizeof(full)) != VTSP_OK) return FALSE;
  std::atomic<DWORD> *owner = line_owner(full);
  return owner != NULL && owner->load() == GetCurrentThreadId();
}

int com_dtspMakeSemaphores_1(VTSP_ERRCODE *code, DWORD *detail) {
  for (size_t i = 0; i < VTSP_FIXEDLOCK_COUNT; i++) {
    if (com_SetSemaph(s_fixed[i].name, code, detail) != VTSP_OK) {
      VTSP_ERRCODE c2 = 0;
      DWORD d2 = 0;
      *code += s_fixed[i].stage;
      com_dtspDeleteSemaphores(s_fixed[i].stage, 0, &c2, &d2);
      return VTSP_NG;
    }
  }
  return VTSP_OK;
}

// Makes "<prefix><kind letter><%03d>" for numbers first..last.
static int make_port_locks(const char *prefix, DWORD first, DWORD last, DWORD *failed, VTSP_ERRCODE *code,
                           DWORD *detail) {
  char name[VTSP_LOCKNAME_MAX];
  for (DWORD n = first; n <= last; n++) {
    snprintf(name, sizeof(name), "%s%03u", prefix, (unsigned)n);
    if (com_SetSemaph(name, code, detail) != VTSP_OK) {
      *failed = n;
      return VTSP_NG;
    }
  }
  return VTSP_OK;
}

// Deletes "<prefix><%03d>" for numbers first..last; counts failures.
static int del_port_locks(const char *prefix, DWORD first, DWORD last, DWORD stage, BOOL go_on, VTSP_ERRCODE *code,
                          DWORD *detail) {
  char name[VTSP_LOCKNAME_MAX];
  int rc = VTSP_OK;
  for (DWORD n = first; n <= last && n <= VTSP_PORTNUM_MAX; n++) {
    snprintf(name, sizeof(name), "%s%03u", prefix, (unsigned)n);
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    if (com_DelSemaph(name, &c, &d) != VTSP_OK) {
      *code = c + stage;
      *detail = d;
      rc = VTSP_NG;
      if (!go_on) return rc;
    }
  }
  return rc;
}

// The per-port part of the deletion: the locks of every stage below the
// progress, and of the progress's own stage the numbers below count.
static int del_per_port(DWORD progress, DWORD count, BOOL go_on, VTSP_ERRCODE *code, DWORD *detail) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == NULL) return VTSP_OK;
  int rc = VTSP_OK;
  DWORD ext = b->ext_portnum, trk = b->trk_portnum, vext = b->vext_portnum;

  struct {
    DWORD stage;
    const char *prefix;
    DWORD first, last;
  } sets[4] = {
      {VTSP_STG_LINEEXT, "LINEE", 1, ext},
      {VTSP_STG_LINETRK, "LINET", 1, trk},
      {VTSP_STG_LINEVEXT, "LINEE", ext + 1, ext + vext},
      {VTSP_STG_PHONE, "PHONEE", 1, b->dwNumPhones},
  };
  if (b->tsp_mode == VTSP_MODE_1STPARTY) {
    sets[3].first = G_tsp_1stMyExtIndex + 1;
    sets[3].last = G_tsp_1stMyExtIndex + 1;
  }
  for (int i = 0; i < 4; i++) {
    DWORD last = sets[i].last;
    if (progress < sets[i].stage) continue;
    if (progress == sets[i].stage) {
      if (count <= sets[i].first) continue;
      if (count - 1 < last) last = count - 1;
    }
    if (del_port_locks(sets[i].prefix, sets[i].first, last, sets[i].stage, go_on, code, detail) != VTSP_OK) {
      rc = VTSP_NG;
      if (!go_on) return rc;
    }
  }
  return rc;
}

int com_dtspMakeSemaphores_2(VTSP_ERRCODE *code, DWORD *detail) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == NULL) {
    *code = VTSP_ERR_SEM_CREATE + VTSP_STG_LINEEXT;
    *detail = 0;
    return VTSP_NG;
  }
  DWORD ext = b->ext_portnum, trk = b->trk_portnum, vext = b->vext_portnum;
  DWORD phone_first = 1, phone_last = b->dwNumPhones;
  if (b->tsp_mode == VTSP_MODE_1STPARTY) phone_first = phone_last = G_tsp_1stMyExtIndex + 1;

  DWORD failed = 0;
  DWORD stage = 0;
  if (make_port_locks("LINEE", 1, ext, &failed, code, detail) != VTSP_OK)
    stage = VTSP_STG_LINEEXT;
  else if (make_port_locks("LINET", 1, trk, &failed, code, detail) != VTSP_OK)
    stage = VTSP_STG_LINETRK;
  else if (make_port_locks("LINEE", ext + 1, ext + vext, &failed, code, detail) != VTSP_OK)
    stage = VTSP_STG_LINEVEXT;
  else if (make_port_locks("PHONEE", phone_first, phone_last, &failed, code, detail) != VTSP_OK)
    stage = VTSP_STG_PHONE;
  if (stage == 0) return VTSP_OK;

  // Only the per-port locks made here are undone: the fixed locks belong to
  // the running core, whose other threads still use them.
  VTSP_ERRCODE c2 = 0;
  DWORD d2 = 0;
  *code += stage;
  del_per_port(stage, failed, TRUE, &c2, &d2);
  return VTSP_NG;
}

int com_dtspDeleteSemaphores(DWORD progress, DWORD count, VTSP_ERRCODE *code, DWORD *detail) {
  BOOL go_on = (progress == VTSP_PROGRESS_ALL);
  int rc = VTSP_OK;
  for (size_t i = 0; i < VTSP_FIXEDLOCK_COUNT; i++) {
    if (progress <= s_fixed[i].stage) continue;
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    if (com_DelSemaph(s_fixed[i].name, &c, &d) != VTSP_OK) {
      *code = c + s_fixed[i].stage;
      *detail = d;
      rc = VTSP_NG;
      if (!go_on) return rc;
    }
  }
  if (del_per_port(progress, count, go_on, code, detail) != VTSP_OK) rc = VTSP_NG;
  return go_on ? VTSP_OK : rc;
}
