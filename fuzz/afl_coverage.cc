// Edge coverage for AFL++ from GCC's -fsanitize-coverage=trace-pc: GCC calls
// this at every basic block, and it counts the edge from the previous block
// in AFL's shared map, as AFL's own instrumentation does. Debian's AFL++
// runs with GCC only through this bridge: its GCC plugin refuses the
// packaged compiler, and clang 14 cannot compile this code base. This file
// itself is built without the coverage flag.
#include <cstdint>

extern "C" {

extern uint8_t* __afl_area_ptr;

inline constexpr uintptr_t kMapMask = (1u << 16) - 1;  // AFL_MAP_SIZE=65536 in scripts/fuzz
thread_local uintptr_t previousBlock;

void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uintptr_t block = ((pc >> 4) ^ (pc << 8)) & kMapMask;
  __afl_area_ptr[block ^ previousBlock]++;
  previousBlock = block >> 1;
}

}
