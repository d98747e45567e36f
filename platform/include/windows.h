// Umbrella of the platform layer's Win32 families, as the system's code
// includes it. Each family lives in its own header under win32/.
#pragma once

#include "win32/types.h"
#if __has_include("win32/errors.h")
#include "win32/errors.h"
#endif
#if __has_include("win32/kernel.h")
#include "win32/kernel.h"
#endif
#if __has_include("win32/registry.h")
#include "win32/registry.h"
#endif
#if __has_include("win32/eventlog.h")
#include "win32/eventlog.h"
#endif
#if __has_include("win32/files.h")
#include "win32/files.h"
#endif
#if __has_include("win32/text.h")
#include "win32/text.h"
#endif
#if __has_include("win32/version.h")
#include "win32/version.h"
#endif
#if __has_include("win32/winuser.h")
#include "win32/winuser.h"
#endif
#if __has_include("win32/dialogs.h")
#include "win32/dialogs.h"
#endif
#if __has_include("win32/gdi.h")
#include "win32/gdi.h"
#endif
#if __has_include("win32/services.h")
#include "win32/services.h"
#endif
#if __has_include("win32/security.h")
#include "win32/security.h"
#include "win32/format_message.h"
#include "win32/registry_reflection.h"
#endif
