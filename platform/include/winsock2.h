// Windows Sockets as the system's code includes it.
#pragma once
#include "windows.h"
#if __has_include("win32/winsock.h")
#include "win32/winsock.h"
#endif
