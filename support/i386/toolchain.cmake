# 32-bit x86 Linux with the host's multilib compiler and Debian's i386 multiarch libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(NORVANE_I386_LIBDIR /usr/lib/i386-linux-gnu CACHE PATH "Directory of the i386 libraries")
