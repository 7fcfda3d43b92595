// The language the library's headers need: C++20 (coroutines, concepts),
// checked by what the compiler and its standard library say they offer.
#pragma once

#include <version>

#if !defined(__cpp_concepts) || !defined(__cpp_lib_concepts) || !defined(__cpp_impl_coroutine)
#error "the velkora box client library needs C++20: compile with -std=c++20 (or later)"
// Stops here, rather than with every error that would follow.
#include <velkora-box-client-needs-cxx20>
#endif
