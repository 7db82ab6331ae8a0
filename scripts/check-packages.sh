#!/usr/bin/env bash
# Checks the packages that `make package` wrote to DIR (default build/packages):
#   - the Windows zip holds halvex.exe, the five firmware images and a README.txt that gives
#     the wiring itself, and its halvex.exe answers --version under wine;
#   - the .deb's programs carry Debian's hardening (BIND_NOW, RELRO, stack protector, _FORTIFY_SOURCE);
#   - the .deb's man pages render without a warning, its docs (field guide, copyright) and
#     the 115200 Bd gateway image are in it, and no description line begins with ';';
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
  xmc-image --help >/dev/null || fail "xmc-image --help failed"
  man -w xmc-image || fail "no man page for xmc-image"
  for f in lumiqo1.hex lumiqo2.hex target-provision.hex target-provision-nokey.hex gateway-provision.hex \
           gateway-provision-115200.hex \
           sarnet.elf lumiqo1.elf; do
    [ -f /usr/share/xmc-field-update/firmware/$f ] || fail "$f not installed"
  done
  for f in README.field copyright README.md; do
    [ -f /usr/share/doc/xmc-field-update/$f ] || fail "/usr/share/doc/xmc-field-update/$f not installed"
  done
  echo "check-packages: $(basename "$deb") installs and runs on a fresh system"
  exit 0
fi

listing=$(python3 -m zipfile -l "$zip")
echo "$listing"
for f in halvex.exe README.txt firmware/lumiqo1.hex firmware/lumiqo2.hex firmware/target-provision.hex \
         firmware/target-provision-nokey.hex \
         firmware/gateway-provision.hex firmware/gateway-provision-115200.hex; do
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
# The zip's text stands alone: it names the wiring itself instead of sending the user elsewhere.
readme=$(find "$tmp" -name README.txt)
grep -q 'P1.3' "$readme" || fail "README.txt in the zip does not give the wiring"
if grep -qi 'project README' "$readme"; then fail "README.txt in the zip refers to the project README"; fi

# The .deb's manuals render without a warning, its docs are there, its description reads as text.
debdir=$tmp/deb
dpkg-deb -x "$deb" "$debdir"
for page in halvex xmc-twin xmc-image; do
  gz=$debdir/usr/share/man/man1/$page.1.gz
  [ -f "$gz" ] || fail "$page.1.gz missing in $(basename "$deb")"
  warn=$(LC_ALL=C MANWIDTH=80 man -l "$gz" 2>&1 >/dev/null) || fail "man -l $page.1.gz failed"
  [ -z "$warn" ] || fail "man -l $page.1.gz: $warn"
done
for f in README.field copyright README.md; do
  [ -f "$debdir/usr/share/doc/xmc-field-update/$f" ] || fail "/usr/share/doc/xmc-field-update/$f missing in the .deb"
done
[ -f "$debdir/usr/share/xmc-field-update/firmware/gateway-provision-115200.hex" ] || fail "gateway-provision-115200.hex missing in the .deb"
if dpkg-deb -f "$deb" Description | grep -q '^ *;'; then fail "a description line of the .deb begins with ';'"; fi

# Debian's hardening on every packaged program: BIND_NOW (with RELRO), the stack protector and
# _FORTIFY_SOURCE, read from the binaries themselves (readelf, from binutils).
for bin in "$tmp"/deb/usr/bin/*; do
  name=$(basename "$bin")
  dyn=$(readelf -d -W "$bin")
  syms=$(readelf --dyn-syms -W "$bin")
  grep -Eq 'FLAGS.*BIND_NOW|FLAGS_1.*NOW' <<<"$dyn" || fail "$name: not linked with -z now (no BIND_NOW)"
  readelf -l -W "$bin" | grep -q GNU_RELRO || fail "$name: no RELRO segment"
  grep -q '__stack_chk_fail' <<<"$syms" || fail "$name: no stack protector (__stack_chk_fail not used)"
  grep -Eq '__[a-z_]+_chk(@|$| )' <<<"$syms" || fail "$name: not built with _FORTIFY_SOURCE (no __*_chk call)"
  echo "check-packages: $name: BIND_NOW, RELRO, stack protector, _FORTIFY_SOURCE"
done
echo "check-packages: $(basename "$deb"):"
dpkg-deb -I "$deb" | sed -n 's/^ *\(Package\|Version\|Depends\):/  &/p'
dpkg-deb -c "$deb" | awk '{print "  " $6}' | grep -E 'bin/|firmware/|man1/'
