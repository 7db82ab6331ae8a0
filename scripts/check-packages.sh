#!/usr/bin/env bash
# Checks the packages that `make package` wrote to DIR (default build/packages):
#   - the Windows zip holds halvex.exe, the four firmware images and README.txt, and its
#     halvex.exe answers --version under wine;
#   - with --install (run on a fresh system, as root): the .deb installs with apt, and
#     halvex --version, xmc-twin --help and man -w halvex work from the installed files.
set -euo pipefail
install=0
[ "${1:-}" = "--install" ] && { install=1; shift; }
dir=${1:-build/packages}
fail() { echo "check-packages: $*" >&2; exit 1; }

deb=$(ls "$dir"/xmc-field-update_*.deb 2>/dev/null | head -n 1) || true
zip=$(ls "$dir"/xmc-field-update-*-windows.zip 2>/dev/null | head -n 1) || true
[ -n "$deb" ] || fail "no .deb in $dir (run make package)"
[ -n "$zip" ] || fail "no Windows zip in $dir (run make package)"

if [ $install -eq 1 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # man-db only to ask where the page went; the package itself needs nothing beyond its Depends.
  apt-get install -y -qq --no-install-recommends man-db "$(realpath "$deb")" >/dev/null
  halvex --version
  xmc-twin --help >/dev/null || fail "xmc-twin --help failed"
  man -w halvex || fail "no man page for halvex"
  man -w xmc-twin || fail "no man page for xmc-twin"
  for f in lumiqo1.hex lumiqo2.hex target-provision.hex gateway-provision.hex sarnet.elf lumiqo1.elf; do
    [ -f /usr/share/xmc-field-update/firmware/$f ] || fail "$f not installed"
  done
  echo "check-packages: $(basename "$deb") installs and runs on a fresh system"
  exit 0
fi

listing=$(python3 -m zipfile -l "$zip")
echo "$listing"
for f in halvex.exe README.txt firmware/lumiqo1.hex firmware/lumiqo2.hex firmware/target-provision.hex \
         firmware/gateway-provision.hex; do
  grep -q "/$f " <<<"$listing" || fail "$f missing in $(basename "$zip")"
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 -m zipfile -e "$zip" "$tmp"
exe=$(find "$tmp" -name halvex.exe)
if x86_64-w64-mingw32-objdump -h "$exe" | grep -q '\.debug'; then fail "halvex.exe is not stripped"; fi
export WINEPREFIX=$tmp/wine WINEDEBUG=-all DISPLAY=
out=$(timeout 120 wine "$exe" --version </dev/null 2>/dev/null | tr -d '\r')
timeout 30 wineserver -w || true
grep -q '^halvex ' <<<"$out" || fail "halvex.exe --version under wine printed '$out'"
echo "check-packages: $(basename "$zip"): $out under wine"
echo "check-packages: $(basename "$deb"):"
dpkg-deb -I "$deb" | sed -n 's/^ *\(Package\|Version\|Depends\):/  &/p'
dpkg-deb -c "$deb" | awk '{print "  " $6}' | grep -E 'bin/|firmware/|man1/'
