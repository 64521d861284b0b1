// VEKDOR_EXPORT marks what the shared library libsentrel.so.1 exports: each
// public class and each public free function of namespace vekdor. The
// library is compiled with hidden visibility, so a public declaration without
// the mark is missing from the shared library and a program that calls it
// fails to link; the static library is the same either way. A linker version
// script then keeps every exported name inside namespace vekdor.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define VEKDOR_EXPORT __attribute__((visibility("default")))
#else
#define VEKDOR_EXPORT
#endif
