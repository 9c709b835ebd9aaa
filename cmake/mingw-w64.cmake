# Cross toolchain for the Windows programs (Debian's g++-mingw-w64-x86-64, POSIX threads).
# cmake/mingw-w64-i686.cmake sets the target to 32-bit and then includes this file.
set(CMAKE_SYSTEM_NAME Windows)
if(NOT KOVA_MINGW_PREFIX)
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
  set(KOVA_MINGW_PREFIX x86_64-w64-mingw32)
endif()
find_program(KOVA_MINGW_CXX NAMES ${KOVA_MINGW_PREFIX}-g++-posix ${KOVA_MINGW_PREFIX}-g++ REQUIRED)
find_program(KOVA_MINGW_CC NAMES ${KOVA_MINGW_PREFIX}-gcc-posix ${KOVA_MINGW_PREFIX}-gcc REQUIRED)
set(CMAKE_CXX_COMPILER ${KOVA_MINGW_CXX})
set(CMAKE_C_COMPILER ${KOVA_MINGW_CC})
set(CMAKE_RC_COMPILER ${KOVA_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${KOVA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The programs must start on a bare station: no MinGW runtime DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
