#pragma once
// Run-time profiles of the running process: a CPU profile from the gperftools profiler
// (the format google-pprof reads together with the program file), the allocator's
// statistics, the list of threads, and symbol lookup of program addresses.
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/base/error.hpp"

namespace tamrel::profiling {

// Another CPU profile is being taken (one at a time per process).
inline const ErrorKind kErrCPUProfileBusy{"cpu profiling already in use"};

// Samples the CPU use of every thread for `span` and gives the profile file's bytes.
// Blocks the calling thread for the span. Throws Error(kErrCPUProfileBusy) or an Error
// when the profiler cannot start or its file cannot be read.
std::string CPUProfile(std::chrono::milliseconds span);

// The allocator's statistics as text: the summary counters and the allocator's own
// report of its arenas.
std::string HeapStats();

// One line per thread of the process: "<tid> <name> <state> utime=<ticks> stime=<ticks>",
// after a first line "threads: <count>".
std::string ThreadList();

// The name of the function that holds `addr`, demangled; empty when the program's
// symbol table names none.
std::string SymbolName(uintptr_t addr);

}  // namespace tamrel::profiling
