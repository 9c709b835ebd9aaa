// The heap in use, on every thread, for the station memory tests: what operator new hands out
// and has not had back, as malloc_usable_size counts it. Alone in its file: where a caller of
// new sees these definitions, the compiler pairs the free below with that new and warns.
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace kova::test {
int64_t HeapInUse();  // station_memory_test.cpp
}

namespace {
std::atomic<int64_t> gHeapInUse{0};
}  // namespace

void* operator new(std::size_t size) {
    void* p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr) throw std::bad_alloc();
    gHeapInUse.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}

void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    gHeapInUse.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

int64_t kova::test::HeapInUse() {
    return gHeapInUse.load();
}
