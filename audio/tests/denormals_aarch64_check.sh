#!/bin/sh
# Compiles the denormal-mode function for AArch64 and checks that its FPCR
# branch is the one that was built: the FPCR read, the FZ bit (bit 24,
# 0x1000000) set, the FPCR write. The generated assembly is then assembled,
# so that the instructions are known to be valid for the target.
#
#   denormals_aarch64_check.sh <compiler> <source> <include dir>
#
# Exits 77 (skipped) when the compiler is not installed.
set -u
cxx=$1
source=$2
include=$3

if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "skipped: $cxx is not installed (scripts/install-deps installs clang-16)"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/morvane-aarch64-denormals.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

flags="--target=aarch64-linux-gnu -std=c++20 -O2 -Wall -Wextra -Wpedantic -Werror"
if ! "$cxx" $flags -I"$include" -S -o "$work/denormals.s" "$source"; then
  echo "FAIL: $source does not compile for aarch64-linux-gnu"
  exit 1
fi
if ! "$cxx" --target=aarch64-linux-gnu -c -o "$work/denormals.o" "$work/denormals.s"; then
  echo "FAIL: the aarch64 assembly of $source does not assemble"
  exit 1
fi

status=0
for pattern in 'mrs[[:space:]]+x[0-9]+,[[:space:]]*fpcr' \
               'orr[[:space:]]+x[0-9]+,[[:space:]]*x[0-9]+,[[:space:]]*#0x1000000' \
               'msr[[:space:]]+fpcr,[[:space:]]*x[0-9]+'; do
  if ! grep -Eiq "$pattern" "$work/denormals.s"; then
    echo "FAIL: no instruction matching '$pattern' in the aarch64 build of $source"
    status=1
  fi
done
if [ "$status" -ne 0 ]; then
  echo "--- generated assembly:"
  cat "$work/denormals.s"
  exit 1
fi
echo "aarch64 build of $source sets FPCR.FZ"
