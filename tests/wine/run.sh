#!/usr/bin/env bash
# Runs KOVA.exe and KOVA-sim.exe under Wine on a private X server and drives them like an
# operator would (xdotool), reading the window back through KOVA-sim's state file and
# screenshots (ImageMagick).
#
#   bash tests/wine/run.sh <mingw build dir> [screenshot dir]
#
# The build dir may hold the x86_64 or the i686 programs (build/mingw, build/mingw32): a
# 32-bit build runs in a 32-bit prefix (WINEARCH=win32), as on a 32-bit station.
#
# Needs: wine, wine64, wine32 (for the i686 build), Xvfb, xdotool, ImageMagick, python3,
# fonts-wqy-microhei, fonts-wine; for the line database test psql, with KOVA_TEST_ODBC and
# PGPASSFILE from scripts/line-db.sh (skipped without them).
# Prints "N passed, M failed" last; exits non-zero on any failure. KOVA_WINE_ONLY=<text>
# runs only the tests whose name holds that text.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: run.sh <mingw build dir> [screenshot dir]}
build=$(cd "$build" && pwd)
shots=${2:-}

# The programs' machine, from their PE header: 14c is i386, 8664 x86_64.
machine=$(python3 -c '
import struct, sys
with open(sys.argv[1], "rb") as f:
    data = f.read(4096)
at = struct.unpack_from("<I", data, 0x3C)[0]
print("%x" % struct.unpack_from("<H", data, at + 4)[0])
' "$build/ui/win32/KOVA-sim.exe") || { echo "no KOVA-sim.exe in $build"; echo "0 passed, 1 failed"; exit 1; }
case "$machine" in
    14c) export WINEARCH=${KOVA_WINEARCH:-win32} ;;
    8664) export WINEARCH=win64 ;;
    *) echo "KOVA-sim.exe is for machine $machine"; echo "0 passed, 1 failed"; exit 1 ;;
esac

# Debian's `wine` runs Wine's 32-bit loader whenever wine32 is installed. A kernel without
# 32-bit support (no IA32 emulation: "Exec format error") cannot run it: there the 64-bit
# build's suite runs on the 64-bit loader alone, and the 32-bit build's suite cannot run.
loader32_runs=1
if [ -x /usr/lib/wine/wine ] && ! /usr/lib/wine/wine --version >/dev/null 2>&1; then
    loader32_runs=0
fi
if [ "$loader32_runs" = 0 ] && [ "$WINEARCH" = win32 ]; then
    echo "this machine's kernel cannot run 32-bit programs: the i686 build's suite is skipped"
    echo "0 passed, 0 failed, 1 skipped"
    exit 0
fi

work=$(mktemp -d /tmp/kova-wine.XXXXXX)
if [ "$loader32_runs" = 0 ] && [ -x /usr/lib/wine/wine64 ]; then
    mkdir -p "$work/bin"
    for name in wine wine-stable; do
        printf '#!/bin/sh\nexec /usr/lib/wine/wine64 "$@"\n' >"$work/bin/$name"
        chmod +x "$work/bin/$name"
    done
    export PATH="$work/bin:$PATH" WINELOADER=/usr/lib/wine/wine64
    echo "this machine's kernel cannot run 32-bit programs: Wine runs on its 64-bit loader alone"
fi
export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono/Gecko installer dialogs
export LANG=C.UTF-8
unset LC_ALL

xvfb_pid=""
cleanup() {
    # Only what this script started: the prefix's wineserver (and its processes), and Xvfb.
    if [ -d "$WINEPREFIX" ]; then timeout 20 wineserver -k >/dev/null 2>&1 || true; fi
    if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null; fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP PIPE  # so that the cleanup runs on these too

# A free display number.
display=""
for n in $(seq 91 140); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=":$n"; break; fi
done
if [ -z "$display" ]; then echo "no free X display"; echo "0 passed, 1 failed"; exit 1; fi
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
export DISPLAY="$display"
for _ in $(seq 1 50); do
    if xdpyinfo >/dev/null 2>&1 || [ -e "/tmp/.X11-unix/X${display#:}" ]; then break; fi
    sleep 0.1
done

echo "wine prefix ($WINEARCH): initialising ($(date -u +%H:%M:%S))"
booted=0
for attempt in 1 2; do
    if timeout 300 wineboot -i >"$work/wineboot.log" 2>&1 && timeout 120 wineserver -w; then
        booted=1; break
    fi
    echo "wineboot attempt $attempt failed:"; tail -20 "$work/wineboot.log"
    timeout 20 wineserver -k >/dev/null 2>&1
    rm -rf "$WINEPREFIX"
done
if [ "$booted" != 1 ]; then echo "0 passed, 1 failed"; exit 1; fi
# Wine's own faces (Marlett draws the caption buttons, Tahoma the captions): Debian's Wine
# looks for them outside the folder fonts-wine puts them in, so the prefix gets copies.
if ls /usr/share/wine/fonts/*.ttf >/dev/null 2>&1; then
    cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
fi

timeout 1500 python3 "$here/wine_test.py" --build "$build" --work "$work" ${shots:+--screenshots "$shots"}
status=$?
if [ "$status" = 124 ]; then echo "the tests ran out of time"; echo "0 passed, 1 failed"; fi
exit $status
