// The information file TspInfo.log: environment, versions of the
// deliverables and settings, rewritten at every device enumeration.
#pragma once

#define VTSP_INFOLOG_NAME "TspInfo.log"

// 0 written, -1 the installation path or the file could not be used.
int com_TspInfoLog();
