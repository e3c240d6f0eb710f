// SPDX-License-Identifier: MIT
// Handlers that exist only where the toolchain has exceptions.
//
// Some targets (WebAssembly with this project's toolchain, say) build with
// -fno-exceptions, where `try` does not compile and nothing is ever thrown:
// a failed allocation there ends the run instead. The codec's own memory
// comes from the run's allocator and never throws (bitstream/heap.hpp); the
// handlers written with these macros stand only at the C interface's edge
// (and the platform's few standard-library calls), guarding what the
// standard library or a host's callback may throw, and where nothing can be
// thrown they fall away.
//
//   VEMTO_TRY { ... } VEMTO_CATCH(const std::bad_alloc&) { ... }
//
// A handler must not name the exception it catches.
#pragma once

#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
#define VEMTO_HAS_EXCEPTIONS 1
#define VEMTO_TRY try
#define VEMTO_CATCH(declaration) catch (declaration)
#else
#define VEMTO_HAS_EXCEPTIONS 0
#define VEMTO_TRY if (true)
#define VEMTO_CATCH(declaration) else if (false)
#endif
