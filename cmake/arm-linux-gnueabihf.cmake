# Cross build for 32-bit ARM Linux (armhf) with Debian's arm-linux-gnueabihf toolchain
# (g++-arm-linux-gnueabihf), used by the release-armhf and test-armhf presets. Programs built
# here run on this machine under qemu-user (qemu-user-static), which CTest calls for the tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_STRIP arm-linux-gnueabihf-strip)
set(CMAKE_OBJCOPY arm-linux-gnueabihf-objcopy)

# The target's libraries and headers only; programs and the header-only CMake packages
# (nlohmann-json) from this machine.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L /usr/arm-linux-gnueabihf)
# Debian's libgtest-dev is built for this machine; the tests build GoogleTest from its source.
set(ECHOPROBE_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source, built here")

# The packages are named for the target's architecture.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
set(CPACK_RPM_PACKAGE_ARCHITECTURE armv7hl)
