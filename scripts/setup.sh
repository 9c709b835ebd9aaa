#!/usr/bin/env bash
# Installs every Debian package KOVA's builds and tests need. Run as root (or with sudo).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
what="${1:-all}"
base=(build-essential cmake git python3 libgtest-dev libgmock-dev libbenchmark-dev
      nlohmann-json3-dev libcpp-httplib-dev clang clang-format libclang-rt-14-dev
      postgresql unixodbc unixodbc-dev odbc-postgresql faketime)
windows=(g++-mingw-w64-x86-64 g++-mingw-w64-i686 mingw-w64-tools wine wine64 wine32:i386
         xvfb xdotool imagemagick fonts-wqy-microhei fonts-wine x11-utils
         libodbc2:i386 odbc-postgresql:i386)
# The line page's browser tests and screenshots (headless Chromium driven by Selenium, CJK
# fonts for the Chinese pages) and its load benchmark's HTTP client.
browser=(chromium chromium-driver python3-selenium fonts-noto-cjk libcpp-httplib-dev)
pkgs=("${base[@]}" "${browser[@]}")
if [ "$what" = all ]; then
    pkgs+=("${windows[@]}")
    # wine32, which runs the 32-bit Windows programs, comes from the i386 architecture; so do
    # the ODBC manager and PostgreSQL driver a 32-bit program reaches through Wine's odbc32
    # (installed with the 64-bit ones in one go, so their shared libpq versions match).
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        $SUDO dpkg --add-architecture i386
    fi
fi
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${pkgs[@]}"
