#pragma once

// The shared library is built with hidden visibility: only what is marked
// NETFILTER_API is exported, and NETFILTER_LOCAL keeps a member of an
// exported class out of the export list (constructors only the library calls).
#define NETFILTER_API __attribute__((visibility("default")))
#define NETFILTER_LOCAL __attribute__((visibility("hidden")))
