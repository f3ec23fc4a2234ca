# Linux on 64-bit ARM (aarch64: Raspberry Pi 3/4/5 and similar boards with a 64-bit OS), with
# Debian's cross compiler (crossbuild-essential-arm64):
#   cmake -S . -B build-arm64 --toolchain cmake/toolchain-linux-arm64.cmake -DKERF_TESTS=OFF
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KERF_CROSS_TRIPLE aarch64-linux-gnu)
set(KERF_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-linux-cross.cmake)
