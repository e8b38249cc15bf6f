// Loads the module of argv[1], whose thread-local block the main thread gets from malloc, steers
// that block to start 16 bytes past a page boundary, prints the block's offset in its page and
// returns from main normally. The sanitized build's leak check at exit once misread a block at
// that offset and crashed: exit status 0 means this process ended as it should.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>

namespace {

// Allocations of the block's size that move the block along its size class; kept reachable.
void* steering[512];

}  // namespace

int main(int argc, char** argv) {
    void* module = argc > 1 ? ::dlopen(argv[1], RTLD_NOW) : nullptr;
    auto block = module != nullptr ? reinterpret_cast<void* (*)()>(::dlsym(module, "qvtest_threadBlock")) : nullptr;
    if (block == nullptr) {
        std::printf("no module\n");
        return 2;
    }
    // The sanitizer's allocator hands out blocks of one size class one after another, each 64
    // bytes (a 16-byte header and 48 bytes of data); the block follows the last one taken here.
    for (void*& taken : steering) {
        taken = std::malloc(48);
        if ((reinterpret_cast<std::uintptr_t>(taken) + 64) % 4096 == 16) {
            break;
        }
    }
    std::printf("%u\n", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(block()) % 4096));
    std::fflush(stdout);
    return 0;
}
