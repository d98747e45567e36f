// Named events of the provider.
#include "vtsp_event.h"

#include "vtsp_errlog.h"

#include <cstdio>

// Creates, signals and deletes a fixed set of named events whose handles live in these globals.
// The table s_events ties each name to its global and to a stage number, and both
// com_dtspMakeEvents and com_dtspDeleteEvents walk it from the top. The stage marks how far the
// making got, for the undoing, and is added to the error code to tell which event failed.
// com_SetEvent does not use the globals: it reaches the event by name through a handle of its own.
HANDLE G_tsp_rcvstarte = NULL;
HANDLE G_tsp_timstarte = NULL;
HANDLE G_tsp_timstope = NULL;
HANDLE G_tsp_tspende = NULL;
HANDLE G_tsp_stpendoke = NULL;
HANDLE G_tsp_stpendnge = NULL;
HANDLE G_tsp_timeoute = NULL;
HANDLE G_tsp_newcalle = NULL;
HANDLE G_tsp_DOWN = NULL;
HANDLE G_tsp_rcvstopreqe = NULL;
HANDLE G_tsp_lacancele = NULL;

typedef struct {
  const char *name;
  DWORD stage;
  HANDLE *hnd;
} VTSP_EVENTDEF;

// In the order they are made.
static const VTSP_EVENTDEF s_events[] = {
    {VTSP_EVT_RCVSTR, VTSP_STG_EVT_RCVSTR, &G_tsp_rcvstarte},
    {VTSP_EVT_TIMSTR, VTSP_STG_EVT_TIMSTR, &G_tsp_timstarte},
    {VTSP_EVT_TIMEND, VTSP_STG_EVT_TIMEND, &G_tsp_timstope},
    {VTSP_EVT_TSPEND, VTSP_STG_EVT_TSPEND, &G_tsp_tspende},
    {VTSP_EVT_TSPENDOK, VTSP_STG_EVT_TSPENDOK, &G_tsp_stpendoke},
    {VTSP_EVT_TSPENDNG, VTSP_STG_EVT_TSPENDNG, &G_tsp_stpendnge},
    {VTSP_EVT_TIMEOUT, VTSP_STG_EVT_TIMEOUT, &G_tsp_timeoute},
    {VTSP_EVT_NEWCALL, VTSP_STG_EVT_NEWCALL, &G_tsp_newcalle},
    {VTSP_EVT_TSP_DOWN, VTSP_STG_EVT_TSP_DOWN, &G_tsp_DOWN},
    {VTSP_EVT_TSPRCVSTOPREQ, VTSP_STG_EVT_RCVSTOPREQ, &G_tsp_rcvstopreqe},
    {VTSP_EVT_TSPLACANCEL, VTSP_STG_EVT_LACANCEL, &G_tsp_lacancele},
};
#define VTSP_EVENT_COUNT (sizeof(s_events) / sizeof(s_events[0]))

// A name that does not fit is refused, not cut, since a cut name could denote a different event.
static int event_name(const char *name, char *out, size_t size) {
  if (name == NULL) return VTSP_NG;
  int n = snprintf(out, size, "%s%s", VTSP_EVENT_PREFIX, name);
  return (n < 0 || (size_t)n >= size) ? VTSP_NG : VTSP_OK;
}

int com_CreateEvent(const char *name, HANDLE *hnd, VTSP_ERRCODE *code, DWORD *detail) {
  char full[VTSP_EVENTNAME_MAX];
  if (event_name(name, full, sizeof(full)) != VTSP_OK) {
    *code = VTSP_ERR_EVT_CREATE;
    *detail = ERROR_INVALID_NAME;
    return VTSP_NG;
  }
  // Auto-reset and not signalled at first: one set releases one waiter, and the event then clears
  // itself.
  HANDLE h = CreateEventA(NULL, FALSE, FALSE, full);
  if (h == NULL) {
    *code = VTSP_ERR_EVT_CREATE;
    *detail = GetLastError();
    return VTSP_NG;
  }
  // Read at once, before another call can change it: CreateEventA returns a valid handle even when
  // the name exists already.
  DWORD err = GetLastError();
  // An existing event is logged but accepted. The handle then shares that object, including
  // whatever signalled state it has.
  if (err == ERROR_ALREADY_EXISTS) {
    char text[VTSP_EVENTNAME_MAX + 128];
    snprintf(text, sizeof(text), "%s  %d  [HandleName=%s]  com_CreateEvent()==>CreateEvent() ERROR_ALREADY_EXISTS",
             __FILE_NAME__, __LINE__, full);
    com_dtspErrLog(VTSP_ERR_EVT_EXIST, err, text);
  }
  *hnd = h;
  return VTSP_OK;
}

int com_OpenEvent(const char *name, HANDLE *hnd, VTSP_ERRCODE *code, DWORD *detail) {
  char full[VTSP_EVENTNAME_MAX];
  HANDLE h = NULL;
  if (event_name(name, full, sizeof(full)) != VTSP_OK || (h = OpenEventA(EVENT_ALL_ACCESS, FALSE, full)) == NULL) {
    *code = VTSP_ERR_EVT_OPEN;
    *detail = GetLastError();
    return VTSP_NG;
  }
  *hnd = h;
  return VTSP_OK;
}

int com_SetEvent(const char *name, VTSP_ERRCODE *code, DWORD *detail) {
  HANDLE h = NULL;
  if (com_OpenEvent(name, &h, code, detail) != VTSP_OK) return VTSP_NG;
  if (!SetEvent(h)) {
    // Saved before CloseHandle, which may overwrite the last error.
    DWORD err = GetLastError();
    CloseHandle(h);
    *code = VTSP_ERR_EVT_SET;
    *detail = err;
    return VTSP_NG;
  }
  // The event is signalled by now, so a failure from here on does not mean that the waiters were
  // not released.
  if (!CloseHandle(h)) {
    *code = VTSP_ERR_MEM_CLOSE;
    *detail = GetLastError();
    return VTSP_NG;
  }
  return VTSP_OK;
}

int com_dtspMakeEvents(VTSP_ERRCODE *code, DWORD *detail) {
  for (size_t i = 0; i < VTSP_EVENT_COUNT; i++) {
    HANDLE h = NULL;
    if (com_CreateEvent(s_events[i].name, &h, code, detail) != VTSP_OK) {
      // The undoing reports into its own variables, so the caller still sees the error that
      // stopped the making.
      VTSP_ERRCODE c2 = 0;
      DWORD d2 = 0;
      *code += s_events[i].stage;
      // The failed event's own stage is passed, and only rows with a lower stage are deleted. The
      // stages must therefore rise in table order.
      com_dtspDeleteEvents(s_events[i].stage, &c2, &d2);
      return VTSP_NG;
    }
    *s_events[i].hnd = h;
  }
  return VTSP_OK;
}

// With VTSP_PROGRESS_ALL a failed close does not stop the loop and the result is VTSP_OK, while
// code and detail keep the last failure. With any other progress the first failure ends it.
int com_dtspDeleteEvents(DWORD progress, VTSP_ERRCODE *code, DWORD *detail) {
  BOOL go_on = (progress == VTSP_PROGRESS_ALL);
  for (size_t i = 0; i < VTSP_EVENT_COUNT; i++) {
    if (s_events[i].stage >= progress) continue;
    // The global is cleared before the close, so a repeated deletion finds NULL and skips the row.
    HANDLE h = *s_events[i].hnd;
    *s_events[i].hnd = NULL;
    if (h != NULL && !CloseHandle(h)) {
      *code = s_events[i].stage + VTSP_ERR_EVT_CLOSE;
      *detail = GetLastError();
      if (!go_on) return VTSP_NG;
    }
  }
  return VTSP_OK;
}
