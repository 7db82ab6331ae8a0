#!/usr/bin/env bash
# Installs what the build, the demo and the tests need, and nothing that is already there.
# Safe to run repeatedly; uses sudo only when not root.
set -euo pipefail

need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

# package: why it is needed
pkgs=(
  cmake                    # the one build
  make
  g++                      # host tools, emulator, tests
  clang                    # the sanitized test build (ASan/UBSan), libFuzzer targets
  googletest libgtest-dev libgmock-dev   # unit and system tests
  libcli11-dev             # Halvex option mode command line, xmc-image
  libssl-dev openssl       # xmc-image: Ed25519 keys, signing, SHA-512 (libcrypto); the tests check keys with openssl
  g++-mingw-w64-x86-64     # halvex.exe for Windows
  wine wine64              # runs halvex.exe in the tests
  socat                    # serial-line plumbing for manual experiments
  srecord                  # srec_cat merges the provisioning HEX images
  gcc-arm-none-eabi libnewlib-arm-none-eabi binutils-arm-none-eabi   # firmware
  libunicorn-dev           # oracle for the emulator's instruction tests
  qemu-system-arm          # oracle for the emulator's exception tests
  gdb-multiarch            # drives xmc-twin run --gdb in the GDB server's tests
  python3                  # small build checks
  man-db                   # the man pages' test renders them (man -l), as make package's check does
  dpkg-dev file            # make package: the .deb's library dependencies
  binutils                 # readelf: the package check reads the hardening of the packaged binaries
)
for p in "${pkgs[@]}"; do have_pkg "$p" || need+=("$p"); done
# clang's libFuzzer/ASan runtimes are packaged per clang version (14 on Debian 12, 18 on Ubuntu 24.04).
clang_rt() {
  local v
  v=$(clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)
  [ -n "$v" ] || v=$(apt-cache depends clang 2>/dev/null | sed -n 's/.*Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n 1)
  echo "libclang-rt-${v:-14}-dev"
}

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
rt=$(clang_rt)
if [ ${#need[@]} -gt 0 ] || ! have_pkg "$rt"; then
  $SUDO apt-get update -qq
  rt=$(clang_rt)  # now from the package lists when clang is not installed yet
  have_pkg "$rt" || need+=("$rt")
  echo "bootstrap: installing ${need[*]}"
  # One apt run (its triggers, man-db's index among them, run once). unsafe-io: dpkg's fsync of
  # every unpacked file is most of the install time on a fresh system; an install cut by a crash
  # is finished by running this again.
  $SUDO apt-get install -y -qq --no-install-recommends -o Dpkg::Options::=--force-unsafe-io "${need[@]}"
fi
