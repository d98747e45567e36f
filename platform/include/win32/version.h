// Version information family. Each deliverable carries its version in an
// ELF section named ".tlvversion", defined once per shared object or program
// with TLV_VERSION_INFO / TLV_FILE_VERSION below. GetFileVersionInfoA reads
// that section from the file and builds a version block that
// VerQueryValueA answers from: "\\" (VS_FIXEDFILEINFO, numbers taken from
// FileVersion and ProductVersion), "\\VarFileInfo\\Translation" and
// "\\StringFileInfo\\<lang><codepage>\\<name>".
//
// The section holds text lines "Name=Value", readable with
// `readelf -p .tlvversion <file>`. Optional lines: "Translation=041104b0"
// (default 040904b0) and "FileType=app" (default dll).
#pragma once

#include "errors.h"
#include "types.h"

#define TLV_VERSION_INFO(lines)                                                                    \
  __attribute__((used, section(".tlvversion"))) static const char tlv_version_info_record[] =     \
      "TLVVERSION1\n" lines

// The common case: a file version "major.minor.build.revision" (also the
// product version) and a private-build text.
#define TLV_FILE_VERSION(file_version, private_build)                                              \
  TLV_VERSION_INFO("FileVersion=" file_version "\n"                                                \
                   "ProductVersion=" file_version "\n"                                             \
                   "PrivateBuild=" private_build "\n")

#define VS_FFI_SIGNATURE 0xFEEF04BDL
#define VS_FFI_STRUCVERSION 0x00010000L
#define VS_FFI_FILEFLAGSMASK 0x0000003FL
#define VOS_NT_WINDOWS32 0x00040004L
#define VFT_UNKNOWN 0x00000000L
#define VFT_APP 0x00000001L
#define VFT_DLL 0x00000002L

#ifndef ERROR_RESOURCE_DATA_NOT_FOUND
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#endif
#ifndef ERROR_RESOURCE_TYPE_NOT_FOUND
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#endif

typedef struct tagVS_FIXEDFILEINFO {
  DWORD dwSignature;
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

// Size of the version block of a file, 0 when it has none
// (ERROR_RESOURCE_TYPE_NOT_FOUND) or cannot be read (ERROR_FILE_NOT_FOUND).
// The file name is a Windows or native path; in a folder, "X.dll",
// "X.tsp" or "X.exe" also finds the shared object "libX.so" or "X.so" or the
// program "X" when no file of the exact name exists.
DWORD GetFileVersionInfoSizeA(LPCSTR lptstrFilename, LPDWORD lpdwHandle);
BOOL GetFileVersionInfoA(LPCSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
// *lplpBuffer points into pBlock. puLen: bytes for "\\" and the
// translation array, characters with the NUL for string values.
BOOL VerQueryValueA(LPCVOID pBlock, LPCSTR lpSubBlock, LPVOID *lplpBuffer, PUINT puLen);

// OSVERSIONINFOA and GetVersionExA belong to the kernel family (kernel.h).

#ifndef UNICODE
#define GetFileVersionInfoSize GetFileVersionInfoSizeA
#define GetFileVersionInfo GetFileVersionInfoA
#define VerQueryValue VerQueryValueA
#endif
