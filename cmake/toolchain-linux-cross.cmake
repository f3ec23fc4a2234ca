# What both Linux ARM toolchain files share: Debian's cross compilers for KERF_CROSS_TRIPLE, their
# libraries in /usr/KERF_CROSS_TRIPLE, and qemu-user (qemu-user-static) to run programs built
# with them, such as test programs run by CTest.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${KERF_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KERF_CROSS_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${KERF_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
# Pd's header m_pd.h is the same for every architecture: the build machine's copy serves.
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KERF_CROSS_QEMU} -L /usr/${KERF_CROSS_TRIPLE})
