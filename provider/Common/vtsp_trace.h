// The binary trace log: one record per traced unit of traffic, appended to
// the daily file TspTrace\TspTrace_YYYYMMDD.Log when the log level selects
// the record's type, and start-up traffic also to Log\TspInitialize.log.
#pragma once

#include "vtsp_defs.h"

#define VTSP_TRACE_HEADLEN 18  // "<tt>[hh:mm:ss.mmm]"
#define VTSP_TRACE_RECMAX (VTSP_TRACE_HEADLEN + 4 + VTSP_TRACE_DATAMAX + 2)

// Writes one record. type: VTSP_TRC_REQSEND (2) or VTSP_TRC_REQRECV (64) with
// a VTSP_REQREC, VTSP_TRC_DGSEND (4) with a K7QXCOMM_SENDDG, VTSP_TRC_DGRECV
// (8) with a K7QXCOMM_RECVDG, VTSP_TRC_INTERNAL (16) with any bytes.
// length: the number of bytes for type 16; for the other types the bytes
// available at record (0 = trust the lengths inside the record), so that a
// length field from outside never makes the copy run past the datagram.
int com_dtspTraceLog(DWORD type, const void *record, DWORD length);

// Builds the record of com_dtspTraceLog for the given local time into out
// (VTSP_TRACE_RECMAX bytes); returns its size, 0 for an unknown type.
// *initlog: whether the record is start-up traffic for TspInitialize.log.
DWORD com_dtspTraceRecord(DWORD type, const void *record, DWORD length, const SYSTEMTIME *st, BYTE *out,
                          BOOL *initlog);
