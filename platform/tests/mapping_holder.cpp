// A process that holds a named mapping of the root (TLV_ROOT) for the
// shared-mapping tests:
//   mapping_holder create|open <name> <size>
// It says what it got on one line, then takes lines on its standard input:
// "write <text>" puts the text at the start of the mapping, "read" prints
// what is there; the end of its input ends it.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  const bool create = std::strcmp(argv[1], "create") == 0;
  const DWORD size = static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10));
  HANDLE m = create ? CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, argv[2])
                    : OpenFileMappingA(FILE_MAP_WRITE, FALSE, argv[2]);
  const DWORD error = GetLastError();
  if (!m) {
    std::printf("failed %lu\n", static_cast<unsigned long>(error));
    std::fflush(stdout);
    return 1;
  }
  char *view = static_cast<char *>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
  if (!view) {
    std::printf("failed view %lu\n", static_cast<unsigned long>(GetLastError()));
    std::fflush(stdout);
    return 1;
  }
  std::printf("%s text=%.*s\n", error == ERROR_ALREADY_EXISTS ? "existed" : "new", static_cast<int>(size ? size : 64),
              view);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("write ", 0) == 0) {
      std::strcpy(view, line.c_str() + 6);
      std::printf("written\n");
    } else if (line == "read") {
      std::printf("text=%s\n", view);
    }
    std::fflush(stdout);
  }
  UnmapViewOfFile(view);
  CloseHandle(m);
  return 0;
}
