# Cross build for 64-bit ARM Linux (arm64) with Debian's aarch64-linux-gnu toolchain
# (g++-aarch64-linux-gnu), used by the release-arm64 and test-arm64 presets. Programs built
# here run on this machine under qemu-user (qemu-user-static), which CTest calls for the tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_STRIP aarch64-linux-gnu-strip)
set(CMAKE_OBJCOPY aarch64-linux-gnu-objcopy)

# The target's libraries and headers only; programs and the header-only CMake packages
# (nlohmann-json) from this machine.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /usr/aarch64-linux-gnu)
# Debian's libgtest-dev is built for this machine; the tests build GoogleTest from its source.
set(ECHOPROBE_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source, built here")

# The packages are named for the target's architecture.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
set(CPACK_RPM_PACKAGE_ARCHITECTURE aarch64)
