// The error log Tsp.Log: one text record per failure, in Japanese or
// English, renamed to TspOld.Log above 50,000 bytes; some codes are also
// reported to the event log under the source "TLV_TSP".
#pragma once

#include "vtsp_defs.h"

// The error log's language: exactly "Japanese" or "English".
extern char G_tsp_speclang[16];
// The log folder (<instpath>\Log) and the trace folder (<instpath>\TspTrace);
// empty while unknown. Set at the core's start before its threads run, and
// by the first record when still unknown: a thread that may run beside
// either reads them through com_dtspCopyLogDirs.
extern char G_tsp_logdir[VTSP_PATH_MAX];
extern char G_tsp_trcdir[VTSP_PATH_MAX];

// Copies both folder names (VTSP_PATH_MAX bytes each) as one consistent pair.
void com_dtspCopyLogDirs(char *logdir, char *trcdir);

// Chooses the language from the value `language` of the key Common and loads
// its texts. Returns 0.
int com_dtspSetErrLogLang();

// Writes one record. freetext: a caller-owned, writable, NUL-terminated text
// or NULL; it comes back zero-filled over its length once the record is
// written. Nothing is ever written beyond that length.
// Returns 0 written (or deliberately skipped), -1 failed.
int com_dtspErrLog(VTSP_ERRCODE code, DWORD detail, char *freetext);

// Renames path to oldpath in one step that replaces it, when the file at
// path is larger than limit bytes. A file that is gone (another writer
// rotated it first) counts as rotated.
int com_dtspChangeFileBySize(const char *path, DWORD limit, const char *oldpath);

// Makes the folders TspTrace and Log under the installation folder and sets
// G_tsp_trcdir and G_tsp_logdir; deletes Log\TspInitialize.log.
int com_dtspMakeLogDir();

// The record's text of a code in the current language (as line 2 shows it,
// without the lock suffix).
void com_dtspErrText(VTSP_ERRCODE code, char *out, size_t size);
