# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the POSIX-thread
# flavour, for std::thread). QUORVANE_WIN_DEPS names the prefix that
# scripts/build-windows-deps.sh fills with the Windows builds of the libraries;
# only it and the compiler's own sysroot are searched for libraries, headers and
# pkg-config files, never the build machine's. Freshly built programs run through
# Wine (CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(mingw_triplet x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triplet}-windres)
set(CMAKE_AR ${mingw_triplet}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${mingw_triplet}-ranlib CACHE FILEPATH "")

if(NOT QUORVANE_WIN_DEPS AND DEFINED ENV{QUORVANE_WIN_DEPS})
  set(QUORVANE_WIN_DEPS $ENV{QUORVANE_WIN_DEPS})
endif()
# try_compile projects see the toolchain file again; they need the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVANE_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triplet} ${QUORVANE_WIN_DEPS})
set(CMAKE_PREFIX_PATH ${QUORVANE_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the Windows libraries' .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "${QUORVANE_WIN_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Everything static: the programs need no DLL beyond the system's.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(QUORVANE_WINE NAMES wine wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(QUORVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVANE_WINE})
endif()
