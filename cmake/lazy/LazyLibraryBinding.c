// Binds a lazily loaded library's function on its first call (see KestrovaLazyLibraries.cmake).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

// Laid out by the generated tables.
struct KestrovaLazyLibrary {
    const char* soname;
    void* handle;
    void** slots;
    const char* names;
    const int32_t* offsets;
};

void* kestrova_lazy_bind(struct KestrovaLazyLibrary* library, uint64_t index);

// One lock for every library: binding is rare, and a library's constructors may bind another library's functions.
static pthread_mutex_t bindingLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// The loader's own words and status for a library it cannot load, so a missing library reads as it did when the
// loader opened it at exec.
_Noreturn static void failLoading(const char* kind, const char* detail) {
    fprintf(stderr, "%s: %s: %s\n", program_invocation_name, kind, detail);
    fflush(stderr);
    _exit(127);
}

void* kestrova_lazy_bind(struct KestrovaLazyLibrary* library, uint64_t index) {
    pthread_mutex_lock(&bindingLock);
    if (!library->handle) {
        library->handle = dlopen(library->soname, RTLD_LAZY | RTLD_GLOBAL);
        if (!library->handle) failLoading("error while loading shared libraries", dlerror());
    }
    const char* name = library->names + library->offsets[index];
    void* address = dlsym(library->handle, name);
    if (!address) {
        char detail[512];
        snprintf(detail, sizeof detail, "%s: undefined symbol: %s", library->soname, name);
        failLoading("symbol lookup error", detail);
    }
    __atomic_store_n(&library->slots[index], address, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&bindingLock);
    return address;
}
