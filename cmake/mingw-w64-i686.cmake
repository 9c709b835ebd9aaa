# Cross toolchain for the 32-bit Windows programs (Debian's g++-mingw-w64-i686): line PCs
# that run 32-bit Windows cannot start the x86_64 build.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(KOVA_MINGW_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
