/*
 * Loads libpq by name the first time it is asked for and keeps the outcome for the whole process.
 * loaded() fills one table of function pointers along with the first failure, LoadLibpq reports
 * that failure, and Pq hands out the table.
 */
#include "platform/btrieve/libpq.h"

#include <dlfcn.h>

#include <type_traits>

namespace btrieve {
namespace {

struct Loaded {
    Libpq functions;
    std::string error; // empty once every function is found
};

const Loaded& loaded() {
    // A function-local static is initialized once, even under concurrent first calls, so a failed
    // load is never retried.
    static const Loaded instance = [] {
        Loaded result;
        // The handle stays open for the whole run, as the connections made through it do.
        void* handle = dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* reason = dlerror();
            result.error = "the PostgreSQL client library cannot be loaded: " +
                           std::string(reason != nullptr ? reason : "libpq.so.5");
            return result;
        }
        const auto find = [&](auto& function, const char* name) {
            // The cast target is the member's own pointer type, so a missing symbol leaves it
            // nullptr; only the first missing name is kept.
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(handle, name));
            if (function == nullptr && result.error.empty()) {
                result.error = "the PostgreSQL client library libpq.so.5 has no " + std::string(name);
            }
        };
#define BTRIEVE_LIBPQ_FIND(name) find(result.functions.name, #name);
        BTRIEVE_LIBPQ_FUNCTIONS(BTRIEVE_LIBPQ_FIND)
#undef BTRIEVE_LIBPQ_FIND
        return result;
    }();
    return instance;
}

} // namespace

bool LoadLibpq(std::string& error) {
    const Loaded& library = loaded();
    if (!library.error.empty()) {
        error = library.error;
        return false;
    }
    return true;
}

const Libpq& Pq() {
    return loaded().functions;
}

} // namespace btrieve
