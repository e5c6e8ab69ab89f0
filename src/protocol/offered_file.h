// SPDX-License-Identifier: GPL-2.0-or-later
// A file this side offers with M_FILE: the words that name it in the peer's answers,
// whether an answer names it, and opening it to send. Shared by the sender and the
// confirmations.
#pragma once
#include <cstdint>
#include <string>

namespace vornd {

struct transfer_file;

// The words of a file message: name (escaped), size, time.
struct file_words {
    std::string name;
    int64_t size = 0;
    int32_t time = 0;
};

// Whether `f` is the file the message names: equal net names, sizes and times.
bool same_file(const transfer_file& f, const file_words& w);

// Opens a file to send: unbuffered, so that each data frame is one read straight into
// the output buffer. Sets size and modification time; false with errno set.
bool open_send_file(transfer_file& f, const std::string& path);

}  // namespace vornd
