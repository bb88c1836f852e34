# Cross build for the AArch64 board with Debian's g++-aarch64-linux-gnu;
# tests run under qemu-user (see KRA_TARGET_EMULATOR_ROOT below).
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Debian's cross compiler finds this root by itself; no CMAKE_SYSROOT, since
# --sysroot would make it look for usr/include underneath.
set(KRA_TARGET_SYSROOT /usr/aarch64-linux-gnu CACHE PATH "Library root of the AArch64 target")
set(CMAKE_FIND_ROOT_PATH ${KRA_TARGET_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu-user's library root must hold a dynamic loader and a C library of one
# build. The cross root's loader reads the host's /etc/ld.so.cache, which
# lists Debian's arm64 libraries once libc6:arm64 is installed (multiarch,
# e.g. with a target -dev package): two glibc builds would meet in one
# process and every forked child hang. Then the multiarch root, loader and
# libraries all from Debian's arm64 packages, is the consistent one.
if(EXISTS /usr/lib/aarch64-linux-gnu/libc.so.6 AND EXISTS /usr/lib/aarch64-linux-gnu/libstdc++.so.6
   AND EXISTS /lib/ld-linux-aarch64.so.1)
  set(_kra_emulator_root /)
else()
  set(_kra_emulator_root ${KRA_TARGET_SYSROOT})
endif()
# Recomputed at every configure (a package installed later changes it);
# scripts read it from the cache.
set(KRA_TARGET_EMULATOR_ROOT ${_kra_emulator_root} CACHE INTERNAL "qemu-user's -L root")

# No binfmt handler is assumed: every target program, including the ones
# tests start themselves, goes through this command. Given empty
# (-DCMAKE_CROSSCOMPILING_EMULATOR=), target programs run natively, as on the
# board itself.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;${_kra_emulator_root})
endif()

# GoogleTest has no target package; the stand-in's tests look for it before
# tests/ is reached, so it is built right after project().
set(CMAKE_PROJECT_kra_test_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/gtest.cmake)
set(CMAKE_PROJECT_kra_standin_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/gtest.cmake)
