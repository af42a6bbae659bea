# Cross build for the hub's 32-bit ARM (Debian armhf) with crossbuild-essential-armhf and the
# :armhf development packages installed through multiarch (scripts/cross-armhf sets them up).
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(SKELMOR_ARMHF_TRIPLET arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${SKELMOR_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${SKELMOR_ARMHF_TRIPLET}-g++)

# Debian's multiarch layout: armhf libraries in /usr/lib/arm-linux-gnueabihf, headers shared in
# /usr/include (arch-specific ones in /usr/include/arm-linux-gnueabihf). CMake's default search
# already knows these once CMAKE_LIBRARY_ARCHITECTURE is set; programs come from the build machine.
set(CMAKE_LIBRARY_ARCHITECTURE ${SKELMOR_ARMHF_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${SKELMOR_ARMHF_TRIPLET}/pkgconfig:/usr/share/pkgconfig)

# Test programs (and GoogleTest's test discovery at build time) run under user-mode emulation with
# the multiarch armhf loader and libraries (libc6:armhf). Not the cross toolchain's copy in
# /usr/arm-linux-gnueabihf: its loader comes from another glibc build than the libc.so.6 that the
# :armhf libraries bring, and that pair crashes at the first thread.
# SKELMOR_TEST_EMULATED tells the death tests that the program cannot execute itself again.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L / -E SKELMOR_TEST_EMULATED=1)
