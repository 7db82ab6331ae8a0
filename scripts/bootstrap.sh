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
  clang                    # libFuzzer target for the HEX reader
  libclang-rt-14-dev       # libFuzzer/ASan runtimes for clang
  googletest libgtest-dev libgmock-dev   # unit and system tests
  libcli11-dev             # Halvex option mode command line
  g++-mingw-w64-x86-64     # halvex.exe for Windows
  wine wine64              # runs halvex.exe in the tests
  socat                    # serial-line plumbing for manual experiments
  srecord                  # srec_cat merges the provisioning HEX images
  gcc-arm-none-eabi libnewlib-arm-none-eabi binutils-arm-none-eabi   # firmware
  libunicorn-dev           # oracle for the emulator's instruction tests
  qemu-system-arm          # oracle for the emulator's exception tests
  python3                  # small build checks
)
for p in "${pkgs[@]}"; do have_pkg "$p" || need+=("$p"); done

if [ ${#need[@]} -eq 0 ]; then
  exit 0
fi
echo "bootstrap: installing ${need[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
