// The error log's catalogue of texts in both languages (internal to the
// error log).
#pragma once

#include "vtsp_defs.h"

#define VTSP_ERRCAT_COUNT 17

typedef struct {
  BYTE category;
  const char *jpname;             // category name in item-number texts
  const char *enname;
  const char *const *jpitems;     // [0] highest item "NN", then items 1..NN
  const char *const *enitems;
} VTSP_ERRCATDEF;

// The other texts of a record, one set per language.
typedef struct {
  const char *errlabel;
  const char *infolabel;
  const char *warnlabel;
  const char *detaillabel;
  const char *freelabel;
  const char *itemerr1;     // item-number error, first part
  const char *itemerr2;     // item-number error, second part
  const char *unknown;      // text of an unknown category
  const char *lockerr;      // lock failed
  const char *locktimeout;  // lock timed out
  const char *lockother;    // other lock result
} VTSP_ERRTEXTS;

extern const VTSP_ERRCATDEF G_tsp_errcat_def[VTSP_ERRCAT_COUNT];
extern const VTSP_ERRTEXTS G_tsp_errtexts_jp;
extern const VTSP_ERRTEXTS G_tsp_errtexts_en;

// Appended to the free text when the installation path cannot be read,
// whatever the language.
#define VTSP_ERRLOG_NOINSTPATH1 "エラーログでのレジストリからの読込(インストパス)失敗"
#define VTSP_ERRLOG_NOINSTPATH2 "：この時点のエラーログはカレントのルートに書かれます"
