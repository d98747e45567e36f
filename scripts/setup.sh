#!/usr/bin/env bash
# Installs the tools a command needs when they are missing; safe to run again.
#   setup.sh demo   what the demonstration's build needs (compiler, lld,
#                   CMake, Ninja, the test framework CMake looks for, SQLite)
#   setup.sh        all of it: that and what the tests add (clang's fuzzer,
#                   the benchmark library, the dialogs' GTK renderer and its
#                   on-screen tests)
set -euo pipefail
need=()
command -v cmake   >/dev/null 2>&1 || need+=(cmake)
command -v ninja   >/dev/null 2>&1 || need+=(ninja-build)
command -v g++     >/dev/null 2>&1 || need+=(g++)
command -v ld.lld  >/dev/null 2>&1 || need+=(lld)
[ -f /usr/include/gtest/gtest.h ]  || need+=(libgtest-dev libgmock-dev)
[ -f /usr/include/sqlite3.h ] || need+=(libsqlite3-dev)
if [ "${1:-}" != demo ]; then
  command -v clang++ >/dev/null 2>&1 || need+=(clang)
  [ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-dev)
  # The dialogs' GTK renderer and its on-screen tests (Xvfb, xdotool,
  # ImageMagick's import, a Japanese font).
  pkg-config --exists gtk+-3.0 2>/dev/null || need+=(libgtk-3-dev pkg-config)
  command -v xvfb-run >/dev/null 2>&1 || need+=(xvfb xauth)
  command -v xdotool  >/dev/null 2>&1 || need+=(xdotool)
  command -v import   >/dev/null 2>&1 || need+=(imagemagick)
  [ -d /usr/share/fonts/opentype/ipafont-gothic ] || need+=(fonts-ipafont-gothic)
fi
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q "${need[@]}"
fi
