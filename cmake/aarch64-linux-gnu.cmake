# Cross build for Linux arm64 with Debian's aarch64-linux-gnu toolchain and the arm64 libraries of
# the multiarch tree (zlib1g-dev:arm64, libssl-dev:arm64); the binaries are static, and the tests
# run under qemu's user-mode emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries from /usr/lib/aarch64-linux-gnu, never the host's /usr/lib/x86_64-linux-gnu; headers
# from /usr/include, where the packages of every architecture put the same ones (the compiler puts
# /usr/include/aarch64-linux-gnu before it); the build tools from the host.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config (which FindOpenSSL asks first) reads the arm64 packages' files, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
