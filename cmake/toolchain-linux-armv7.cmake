# Linux on 32-bit ARM, ARMv7 with hardware floating point (armhf: Raspberry Pi 2/3/4 with a
# 32-bit OS and similar boards), with Debian's cross compiler (crossbuild-essential-armhf):
#   cmake -S . -B build-armv7 --toolchain cmake/toolchain-linux-armv7.cmake -DKERF_TESTS=OFF
set(CMAKE_SYSTEM_PROCESSOR armv7)
set(KERF_CROSS_TRIPLE arm-linux-gnueabihf)
set(KERF_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-linux-cross.cmake)
