# SPDX-License-Identifier: MIT
# Builds the portable core for WebAssembly (wasm32-wasi) with Debian's clang
# and lld (packages clang, lld, wasi-libc, libc++-dev-wasm32,
# libclang-rt-dev-wasm32), and the module of the JavaScript package
# (src/wasm/). The target has no exceptions and no threads.
#
#   cmake -S . -B build/wasm --toolchain cmake/wasm32-wasi.cmake
#   cmake --build build/wasm --target vemto_wasm
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR wasm32)
find_program(VEMTO_WASM_CLANG NAMES clang clang-14 REQUIRED)
find_program(VEMTO_WASM_CLANGXX NAMES clang++ clang++-14 REQUIRED)
set(CMAKE_C_COMPILER ${VEMTO_WASM_CLANG})
set(CMAKE_CXX_COMPILER ${VEMTO_WASM_CLANGXX})
set(CMAKE_C_COMPILER_TARGET wasm32-wasi)
set(CMAKE_CXX_COMPILER_TARGET wasm32-wasi)
set(CMAKE_CXX_FLAGS_INIT "-fno-exceptions")
set(CMAKE_EXECUTABLE_SUFFIX ".wasm")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(VEMTO_CORE_ONLY ON CACHE BOOL "" FORCE)
set(VEMTO_WITH_THREADS OFF CACHE BOOL "" FORCE)
