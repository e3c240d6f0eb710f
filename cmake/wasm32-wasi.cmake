# SPDX-License-Identifier: MIT
# Builds the portable core for WebAssembly (wasm32-wasi) with Debian's clang
# and lld (packages clang, lld, wasi-libc, libc++-dev-wasm32,
# libclang-rt-dev-wasm32), and the module of the JavaScript package
# (src/wasm/). The target has no exceptions and no threads.
#
# The module uses the WebAssembly features that every engine with SIMD has
# (Node 16.4 and later, Chrome and Firefox since 2021, Safari 16.4): SIMD,
# bulk memory (memcpy and memset as one instruction each), non-trapping
# float-to-int conversions and sign extension. SIMD pays for itself in the
# match finder's walks, whose byte swaps become one shuffle each.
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
set(VEMTO_WASM_FEATURES "-msimd128 -mbulk-memory -mnontrapping-fptoint -msign-ext")
set(CMAKE_C_FLAGS_INIT "${VEMTO_WASM_FEATURES}")
set(CMAKE_CXX_FLAGS_INIT "-fno-exceptions ${VEMTO_WASM_FEATURES}")
set(CMAKE_EXECUTABLE_SUFFIX ".wasm")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(VEMTO_CORE_ONLY ON CACHE BOOL "" FORCE)
set(VEMTO_WITH_THREADS OFF CACHE BOOL "" FORCE)
