// SPDX-License-Identifier: GPL-2.0-or-later
// A shared library loaded at run time, for a feature that only some configurations
// use: the process pays for the library (and everything it links) only when the
// feature is asked for. Owns the handle; closes it when it goes.
//
// Threads: load and look up from one thread; a looked-up function may be called from
// any thread while the library is loaded.
#pragma once
#include <string>

namespace vornd {

class shared_library {
public:
    shared_library() = default;
    ~shared_library();
    shared_library(const shared_library&) = delete;
    shared_library& operator=(const shared_library&) = delete;

    // Loads `name` (a soname such as "libz.so.1"); false with the loader's text in
    // `failure`.
    bool load(const char* name, std::string& failure);
    bool loaded() const { return handle_ != nullptr; }
    // The address of `symbol`, or null (with the loader's text in `failure`).
    void* find(const char* symbol, std::string& failure) const;

private:
    void* handle_ = nullptr;
};

}  // namespace vornd
