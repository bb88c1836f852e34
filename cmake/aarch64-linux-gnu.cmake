# Cross build for the AArch64 board with Debian's g++-aarch64-linux-gnu;
# tests run under qemu-user with the cross library root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(KRA_TARGET_SYSROOT /usr/aarch64-linux-gnu CACHE PATH "Library root of the AArch64 target")
set(CMAKE_FIND_ROOT_PATH ${KRA_TARGET_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;${KRA_TARGET_SYSROOT})
