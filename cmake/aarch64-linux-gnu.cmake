# Cross build for 64-bit ARM with Debian's cross compiler and the arm64 multiarch libraries
# (libtbb-dev:arm64, libgtest-dev:arm64); tests run under qemu-user. Used by scripts/test-arm64.sh.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# The whole program is built by one compiler, so GCC's notes on the pair-passing change of GCC 10.1 do not apply.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# The multiarch packages keep their libraries and CMake package files under /usr/lib/aarch64-linux-gnu, so
# the root / is searched beside the cross compiler's own tree; programs (the build tools) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# binfmt_misc may be absent, so CTest and test discovery start the emulator themselves. The loader and
# libraries come from / (the multiarch libc); the cross package's own libc beside a multiarch libstdc++
# can leave threads waiting for ever.
find_program(KELVARION_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KELVARION_QEMU_AARCH64} -L /)
