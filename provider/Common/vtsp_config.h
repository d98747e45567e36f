// Configuration values that the configuration dialogs show and change, each
// group under its own key below VTSP_REG_KEY. Every routine takes a direction
// (VTSP_REG_READ, VTSP_REG_WRITE; any other value only opens and closes the
// key) and an error pair, returns 0 or -1 and writes no error log. No key is
// ever created. Texts are written without their NUL; text buffers are zeroed
// before a read, so a text read back is always terminated.
#pragma once

#include "vtsp_defs.h"

#define VTSP_REG_READ 0
#define VTSP_REG_WRITE 1

// Sizes of the callers' buffers.
#define VTSP_LINEADDRESS_SIZE 33
#define VTSP_BLOCKTRUNK_SIZE 402
#define VTSP_LINENAME_SIZE 100
#define VTSP_LANGUAGE_SIZE 9
#define VTSP_HELPFILE_SIZE 128
#define VTSP_LANGFILE_SIZE 128
#define VTSP_MONITORPHONE_SIZE 5
#define VTSP_REFLESHDATE_SIZE 24     // the caller's field
#define VTSP_REFLESHDATE_READ 20     // bytes read into it

// CallMode of 1stParty\Device (firstparty non-zero) or 3rdParty\Device<devid>.
// A failed value read gives 1; a missing key leaves *value unchanged.
int com_CallMode_RegRW(DWORD *value, DWORD devid, DWORD firstparty, DWORD direction, VTSP_ERRPAIR *err);

// OPMode and BrigeMode of Common (each skipped when its pointer is NULL),
// then LineAddress of 1stParty\Device\Single (VTSP_LINEADDRESS_SIZE bytes).
int com_TelSrvPro_RegRW(DWORD *opmode, DWORD *brigemode, char *lineaddress, DWORD direction, VTSP_ERRPAIR *err);

// CallNotify, CallNotifyType, BlockTrunk, LineName, LineAddress of
// 1stParty\Device\Single.
int com_LineSet_RegRW(DWORD *notify, DWORD *notifytype, char *blocktrunk, char *linename, char *lineaddress,
                      DWORD direction, VTSP_ERRPAIR *err);

// language (fatal), helpfilename and langfilename (not fatal) of Common.
int com_LanguageRegRW(char *language, char *helpfile, char *langfile, DWORD direction, VTSP_ERRPAIR *err);

// NumMonitorPhone and MonitorPhone0.. of 1stParty\Device\Multi. The list
// holds VTSP_MONITOR_MAX entries; a count above that is capped to it.
int com_Monitor_RegRW(DWORD *count, char list[VTSP_MONITOR_MAX][VTSP_MONITORPHONE_SIZE], DWORD direction,
                      VTSP_ERRPAIR *err);

// RefleshDate of 1stParty (a VTSP_REFLESHDATE_SIZE-byte field).
int com_RefleshDateRegRW(char *date, DWORD direction, VTSP_ERRPAIR *err);
