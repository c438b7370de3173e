# SPDX-License-Identifier: Apache-2.0
# toolchain-mingw-i686.cmake - the cross-build of the 32-bit Windows DLL
# with Debian's mingw-w64 (posix thread model, which GoogleTest needs).
# Test executables run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(TAV_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${TAV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TAV_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${TAV_MINGW_TRIPLE}-dlltool)
set(TAV_OBJDUMP ${TAV_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${TAV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wine, through a wrapper that picks the build tree's own prefix (made by
# tools/test-windows.sh) and never the user's ~/.wine.
set(CMAKE_CROSSCOMPILING_EMULATOR
  ${CMAKE_CURRENT_LIST_DIR}/../tools/wine-run.sh ${CMAKE_BINARY_DIR}/wine/win7)
