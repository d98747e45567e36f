// Functions of our platform layer that have no Windows counterpart: where the
// persistent state lives, and hooks that tests use to look inside.
#pragma once

#include "../win32/types.h"

#include <string>

// The root folder holds the registry store, the system directory, the event
// log and the default installation folder. It is chosen by the environment
// variable TLV_ROOT; without it, $HOME/.tlv-tsp (or /tmp/tlv-tsp-<uid>).
// The folder is created on first use. plat_SetRoot overrides it for the
// calling process (tests), and must be called before any other platform use.
std::string plat_RootDir();
void plat_SetRoot(const std::string &dir);

// Native path of the system directory (<root>/system32), where libraries
// loaded by name are looked up.
std::string plat_SystemDir();

// Maps a Windows path ("C:\\Program Files\\X\\Log", "Log\\Tsp.Log") onto the
// native file system: backslashes become slashes and a drive letter "X:"
// becomes <root>/drive_x; a path rooted with a backslash but no drive
// ("\\Log") is taken on drive C:. Relative paths stay relative; native
// absolute paths (with forward slashes) pass through unchanged.
std::string plat_NativePath(const char *windows_path);

// Number of kernel handles currently open in this process (events,
// semaphores, mutexes, threads, file mappings, files, registry keys, sockets
// and windows are each counted), so tests can prove that a failed or
// finished operation left nothing behind.
DWORD plat_HandleCount();
DWORD plat_SocketCount();
// Number of threads blocked in a kernel wait right now, so a test can know
// that a waiter is waiting before it signals.
DWORD plat_WaitingThreads();
DWORD plat_WindowCount();

// Sends msg to every top-level window of the process (message-only windows
// excepted), as the system does with WM_TIMECHANGE and WM_POWERBROADCAST:
// each window procedure runs in its owner thread while that thread retrieves
// messages (directly when the caller owns the window). Waits up to
// timeout_ms for each answer; answers (when not null) receives up to
// max_answers results in window creation order. Returns how many windows
// answered in time.
int plat_BroadcastSystemMessage(UINT msg, WPARAM wParam, LPARAM lParam, DWORD timeout_ms, LRESULT *answers,
                                int max_answers);
