// The operating system's version as GetVersionExA reports it: the NT
// platform, with the running kernel's release numbers.
#include "win32/errors.h"
#include "win32/kernel.h"

#include <sys/utsname.h>

#include <cstdio>

// Fills the caller's structure only after its size field matches exactly, so a larger extended
// structure is refused.
BOOL GetVersionExA(LPOSVERSIONINFOA lpVersionInformation) {
  if (!lpVersionInformation) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (lpVersionInformation->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  unsigned major = 0, minor = 0, build = 0;
  struct utsname u;
  // Parsing stops at the first mismatch: "6.8.0-45-generic" gives 6, 8 and 0, while "6.10-rc1"
  // leaves build at 0. If uname fails, all three stay 0 and the call still succeeds.
  if (uname(&u) == 0) sscanf(u.release, "%u.%u.%u", &major, &minor, &build);
  lpVersionInformation->dwMajorVersion = major;
  lpVersionInformation->dwMinorVersion = minor;
  lpVersionInformation->dwBuildNumber = build;
  lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
  memset(lpVersionInformation->szCSDVersion, 0, sizeof lpVersionInformation->szCSDVersion);
  return TRUE;
}
