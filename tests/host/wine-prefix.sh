#!/bin/sh
# Makes a fresh wine prefix for the halvex.exe tests (once per test run).
prefix=$1
exe=$2
if [ ! -f "$exe" ]; then
  echo "no $exe: build the windows preset first (make windows)" >&2
  exit 1
fi
rm -rf "$prefix"
mkdir -p "$prefix"
WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all DISPLAY= timeout 200 wineboot -i
rc=$?
# wineboot leaves a wineserver running for a few seconds; let it finish so ctest's
# output pipes close.
WINEPREFIX=$prefix timeout 30 wineserver -w
exit $rc
