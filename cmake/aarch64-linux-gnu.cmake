# Cross build for the AArch64 board with Debian's g++-aarch64-linux-gnu;
# tests run under qemu-user with the cross library root.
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

# No binfmt handler is assumed: every target program, including the ones
# tests start themselves, goes through this command.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;${KRA_TARGET_SYSROOT})

# GoogleTest has no target package; the stand-in's tests look for it before
# tests/ is reached, so it is built right after project().
set(CMAKE_PROJECT_kra_test_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/gtest.cmake)
set(CMAKE_PROJECT_kra_standin_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/gtest.cmake)
