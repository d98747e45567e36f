// Conversion of the provider's text requests into the PBX's binary requests
// inside a VTSP_REQREC, and the wrapping of a binary request into the
// driver datagram.
#pragma once

#include "vtsp_defs.h"
#include "vtsp_bastbl.h"
#include "vtsp_frames.h"

// Two letters to a binary function code (one table for "R" and "C").
int com_k7qxChangeShubetsu(char first, char second, BYTE *code);

// "R" request: text record in (frame = VTSP_TXTFRAME), binary record out.
// 0, or non-zero when the request cannot be converted: the record then has
// frame length 0 and must not be sent; the caller fails the request.
int com_k7qxChangeSendFormat(const VTSP_REQREC *text, VTSP_REQREC *rec);

// "C" command (GA, GD, GT, MD); cancel type of MD, tone value of GT. Same
// result rule.
int com_k7qxChangeCommandSF(DWORD canceltype, DWORD tone, const VTSP_REQREC *text, VTSP_REQREC *rec);

// The forwarding request (kind 2, class 13, code 8) built from TAPI's forward
// list of a line; an empty or missing list cancels the line's current
// forwarding (current: the line's list with ANSI destinations). 0,
// LINEERR_INVALPARAM for a mode outside the table or a list that is malformed
// or does not fit one request, LINEERR_OPERATIONFAILED when there is
// nothing to set or cancel. kind: the line kind letter "E", "V" or "T".
LONG com_k7qxChangetForwardSF(DWORD reqid, const LINEFORWARDLIST *list, const LINEFORWARDLIST *current, DWORD rings,
                              const char *port, VTSP_REQREC *rec, char kind);
