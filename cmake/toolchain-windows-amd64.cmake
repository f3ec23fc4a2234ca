# Windows on x86-64, with mingw-w64 (Debian's g++-mingw-w64-x86-64). The plug-ins link against
# the import library of the Pd they are for (pd.dll, or pd64.dll for 64-bit floats):
#   cmake -S . -B build-win --toolchain cmake/toolchain-windows-amd64.cmake -DKERF_TESTS=OFF \
#         -DKERF_PD_IMPORT_LIB_32=.../libpd.a
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
# Pd's header m_pd.h is the same for every platform: the build machine's copy serves.
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
