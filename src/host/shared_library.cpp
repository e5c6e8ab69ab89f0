// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/shared_library.h"

#include <dlfcn.h>

namespace vornd {

// Holds one dlopen handle that load fills, find searches and the destructor closes, after which
// addresses from find must not be used.
shared_library::~shared_library() {
    if (handle_) ::dlclose(handle_);
}

bool shared_library::load(const char* name, std::string& failure) {
    // Once a library is loaded, another call succeeds without looking at the name.
    if (handle_) return true;
    handle_ = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) failure = ::dlerror();
    return handle_ != nullptr;
}

void* shared_library::find(const char* symbol, std::string& failure) const {
    if (!handle_) return nullptr;
    ::dlerror();
    void* at = ::dlsym(handle_, symbol);
    // A symbol whose address is null also lands here, with no loader text.
    if (!at) {
        const char* text = ::dlerror();
        failure = std::string(symbol) + ": " + (text ? text : "not found");
    }
    return at;
}

}  // namespace vornd
