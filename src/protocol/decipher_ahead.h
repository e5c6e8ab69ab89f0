// SPDX-License-Identifier: GPL-2.0-or-later
// Reading ahead for an enciphered session on a plain socket, in three stages: a
// receiving thread takes what the socket gives into a bounded ring, a deciphering
// thread deciphers it there in place with the session's input keys, and the session's
// thread takes the deciphered bytes and writes the file. Each stage runs beside the
// others, so the cipher, which bounds the session, has a core to itself. The session
// starts the stage once a data frame with at least `decipher_ahead_threshold` bytes of
// its file still to come begins (small files never start a thread or map a buffer); it
// then runs until the session ends.
//
// Threads: the receiver only receives on the socket; the session's thread still does
// every write, and is the only one to call take() and to destroy the stage. The
// destructor stops both threads and waits for them, so the socket may be closed after
// it. Never for a TLS link: its connection must not be read and written from two
// threads.
//
// Memory: the ring's size, whatever the peer sends, shared by the bytes received and
// not yet deciphered and those deciphered and not yet taken; the receiver waits while
// it is full. The ring holds several milliseconds of the cipher's output, so the
// deciphering thread goes on while the session's thread waits on its own file writes
// (the writeback it starts every few MiB). A receive error or the peer's close is kept
// behind the bytes before it and given by take() once those are deciphered and taken,
// as the socket itself would have given it.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "protocol/crypt.h"

namespace vornd {

constexpr size_t decipher_ahead_buffer_size = 1024 * 1024;
constexpr uint64_t decipher_ahead_threshold = 1024 * 1024;

class decipher_ahead {
public:
    // Starts the receiver and the decipherer on the non-blocking socket `fd`; `keys`
    // must be the input key state for the next byte the socket gives (the session has
    // deciphered exactly what it has read). Null, with nothing started and nothing
    // read, when the buffer, the descriptors or a thread cannot be had: the session
    // then reads the socket itself, as before.
    static std::unique_ptr<decipher_ahead> start(int fd, const crypt_keys& keys);
    ~decipher_ahead();
    decipher_ahead(const decipher_ahead&) = delete;
    decipher_ahead& operator=(const decipher_ahead&) = delete;

    // As recv(2) on the socket, with the bytes deciphered: up to `len` bytes, 0 once the
    // peer closed the stream, or -1 with errno (EAGAIN: nothing yet; else the receive
    // error).
    ssize_t take(void* data, size_t len);

    // Readable (poll POLLIN) once take() has something the session should take now:
    // half the ring deciphered, everything received so far deciphered, the close or an
    // error; it stays readable until take() has given all it holds. take() may give
    // bytes before that. Close-on-exec; owned by the stage.
    int wake_fd() const;

    struct shared;

private:
    explicit decipher_ahead(std::shared_ptr<shared> state);
    std::shared_ptr<shared> state_;
};

}  // namespace vornd
