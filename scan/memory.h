#pragma once

// The memory guard of a program that scans (scan/memory.cpp): a reserve of memory held while
// runs go on, given back block by block when an allocation fails, so that the run that meets
// the shortage can report it and be torn down. Engine only; see guard_memory in engine.h.

#include <cstdint>
#include <exception>

namespace scan::memory {

// Any thread: allocations that failed since the program started (each given a block of the
// reserve if one was left). A run that sees this count change has run short of memory.
std::uint64_t shortages();

// Any thread: holds the whole reserve again (after a shortage freed some of it). False when
// the memory for it cannot be had.
bool arm();

// While one lives, an allocation of this thread that fails takes the reserve and tries again
// instead of throwing (until the reserve is spent): for a run's failure report and teardown,
// whose destructors may allocate and cannot throw. The unwinding of an exception is served so
// without one.
class UseReserve {
  public:
    UseReserve();
    ~UseReserve();
    UseReserve(const UseReserve&) = delete;
    UseReserve& operator=(const UseReserve&) = delete;
};

// A std::bad_alloc made while memory was plentiful: reporting it needs no allocation.
const std::exception_ptr& out_of_memory();

}  // namespace scan::memory
