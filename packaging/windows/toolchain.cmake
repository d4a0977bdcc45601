# Cross-building for 64-bit Windows with Debian's mingw-w64, against the
# libraries packaging/windows/dependencies.sh installs under one prefix:
#   cmake -DCMAKE_TOOLCHAIN_FILE=packaging/windows/toolchain.cmake -DPIANO_WINDOWS_PREFIX=PREFIX ...
# (or PIANO_WINDOWS_PREFIX in the environment). The same file builds those
# libraries and the piano, so both are compiled alike.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PIANO_WINDOWS_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PIANO_WINDOWS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PIANO_WINDOWS_TRIPLE}-g++)
set(CMAKE_RC_COMPILER ${PIANO_WINDOWS_TRIPLE}-windres)

if(NOT PIANO_WINDOWS_PREFIX)
  set(PIANO_WINDOWS_PREFIX "$ENV{PIANO_WINDOWS_PREFIX}")
endif()
if(NOT PIANO_WINDOWS_PREFIX)
  message(FATAL_ERROR "toolchain.cmake: set PIANO_WINDOWS_PREFIX to the folder the Windows "
    "libraries are installed in (packaging/windows/dependencies.sh)")
endif()
# CMake reads this file again for each of its own test builds, without the
# cache: they get the prefix this way.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PIANO_WINDOWS_PREFIX)

# Headers and libraries of the target alone, programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${PIANO_WINDOWS_TRIPLE} ${PIANO_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_INSTALL_PREFIX ${PIANO_WINDOWS_PREFIX} CACHE PATH "Where the Windows libraries go")

# pkg-config finds the prefix's modules and no module of the build machine's,
# with what a static link needs besides (their Libs.private).
set(ENV{PKG_CONFIG_LIBDIR} ${PIANO_WINDOWS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)

# The same bytes from every build: no build folder's path in what is
# compiled (__FILE__ in the libraries' messages), no time in what is linked.
set(reproducible_flags
  "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=src -ffile-prefix-map=${CMAKE_BINARY_DIR}=build -ffile-prefix-map=${PIANO_WINDOWS_PREFIX}=deps")
set(CMAKE_C_FLAGS_INIT "${reproducible_flags}")
set(CMAKE_CXX_FLAGS_INIT "${reproducible_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT -Wl,--no-insert-timestamp)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -Wl,--no-insert-timestamp)
