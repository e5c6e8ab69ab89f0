// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/decipher_ahead.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "common/unique_fd.h"
#include "host/io_buffer.h"
#include "runtime/threads.h"

namespace vornd {

// What the session's thread and the two stage threads share. The ring holds `count`
// bytes from `head` on: the first `clear` of them deciphered, the rest as received.
// The receiver writes only the free part, the decipherer only the received part, the
// session reads only the deciphered part; all three move the bounds under `lock`.
// `wake` is set (`signalled`) and cleared under `lock`; while it is set the session
// has something to take.
struct decipher_ahead::shared {
    int fd = -1;
    crypt_keys keys;  // the decipherer's alone once it runs
    io_buffer ring;
    unique_fd wake;   // eventfd the session polls
    unique_fd stop;   // eventfd that ends the receiver's wait on the socket

    std::mutex lock;
    std::condition_variable room;      // the ring has `receive_room` free again, or stopping
    std::condition_variable received;  // bytes to decipher, the stream's end, or stopping
    std::condition_variable finished;  // a stage thread is done
    size_t head = 0;
    size_t count = 0;
    size_t clear = 0;
    bool received_end = false;  // the receiver met the close or an error behind the bytes held
    bool ended = false;         // ... and every byte before it is deciphered
    int end_error = 0;
    bool signalled = false;     // `wake` is set
    bool stopping = false;
    int running = 0;            // stage threads not yet done
};

namespace {

using shared = decipher_ahead::shared;

// Largest piece deciphered at once: the session may take a piece while the next one
// is deciphered.
constexpr size_t decipher_piece = 32 * 1024;

// The receiver waits, once the ring is full, until this much of it is free again: it
// then takes what the socket holds in few large receives, and the session's takes wake
// it a few times per ring rather than once per frame.
constexpr size_t receive_room = 64 * 1024;

void set_event(const unique_fd& fd)
{
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t rc = ::write(fd.get(), &one, sizeof one);
}

void clear_event(const unique_fd& fd)
{
    uint64_t value = 0;
    [[maybe_unused]] ssize_t rc = ::read(fd.get(), &value, sizeof value);
}

bool retry(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// The decipherer wakes the session once this much waits for it, or when it has
// nothing more to decipher, or at the stream's end: a wake costs the deciphering
// thread a system call, so it wakes the session a few times per ring rather than once
// per piece. Half the ring: the receiver fills the other half meanwhile.
constexpr size_t wake_batch = decipher_ahead_buffer_size / 2;

// Under st.lock: the session has nothing to take.
bool nothing_for_session(const shared& st)
{
    return st.clear == 0 && !st.ended;
}

// Under st.lock: the session is to take what there is.
void wake_session(shared& st)
{
    if (st.signalled) return;
    set_event(st.wake);
    st.signalled = true;
}

// Under st.lock: the session has taken everything there was.
void session_idle(shared& st)
{
    clear_event(st.wake);
    st.signalled = false;
}

// Waits for room in the ring; false when the stage stops. Gives where the receiver
// may write and how much (up to the ring's end).
bool wait_for_room(shared& st, size_t& at, size_t& room)
{
    std::unique_lock<std::mutex> hold(st.lock);
    if (st.count == st.ring.size())
        st.room.wait(hold, [&] { return st.stopping || st.ring.size() - st.count >= receive_room; });
    if (st.stopping) return false;
    const size_t size = st.ring.size();
    at = (st.head + st.count) % size;
    room = std::min(size - st.count, size - at);
    return true;
}

// Waits until the socket has input; false when the stage stops. An error of the wait
// itself ends the stream like a receive error.
bool wait_for_input(shared& st, int& error)
{
    for (;;) {
        pollfd p[2] = {{st.fd, POLLIN, 0}, {st.stop.get(), POLLIN, 0}};
        int rc = ::poll(p, 2, -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return true;
        }
        if (p[1].revents != 0) return false;
        return true;
    }
}

// Hands `n` bytes just received into the ring's free part to the decipherer, or the
// end of the stream.
void hand_over(shared& st, ssize_t n, int error)
{
    {
        std::lock_guard<std::mutex> hold(st.lock);
        if (n > 0) {
            st.count += static_cast<size_t>(n);
        } else {
            st.received_end = true;
            st.end_error = n == 0 ? 0 : error;
        }
    }
    st.received.notify_one();
}

void stage_done(shared& st)
{
    std::lock_guard<std::mutex> hold(st.lock);
    --st.running;
    st.finished.notify_all();
}

void receive_ahead(shared& st)
{
    for (;;) {
        size_t at = 0, room = 0;
        if (!wait_for_room(st, at, room)) break;
        int wait_error = 0;
        if (!wait_for_input(st, wait_error)) break;
        if (wait_error != 0) {
            hand_over(st, -1, wait_error);
            break;
        }
        ssize_t n = ::recv(st.fd, st.ring.data() + at, room, 0);
        const int err = errno;
        if (n < 0 && retry(err)) continue;
        hand_over(st, n, err);
        if (n <= 0) break;
    }
    stage_done(st);
}

// Waits for received bytes; false when the stage stops or the stream's end is handed
// on. Gives where they are and how many to decipher now (up to the ring's end).
bool wait_for_received(shared& st, size_t& at, size_t& len)
{
    std::unique_lock<std::mutex> hold(st.lock);
    st.received.wait(hold, [&] { return st.stopping || st.count > st.clear || st.received_end; });
    if (st.stopping) return false;
    if (st.count == st.clear) {
        // Everything before the end is deciphered: the session gets the end next.
        st.ended = true;
        wake_session(st);
        return false;
    }
    const size_t size = st.ring.size();
    at = (st.head + st.clear) % size;
    len = std::min({st.count - st.clear, size - at, decipher_piece});
    return true;
}

void decipher_received(shared& st)
{
    size_t at = 0, len = 0;
    while (wait_for_received(st, at, len)) {
        crypt_decipher(st.keys, st.ring.data() + at, len);
        std::lock_guard<std::mutex> hold(st.lock);
        st.clear += len;
        // Nothing more to decipher now: the session takes what there is before the
        // decipherer waits, so that it never waits on bytes the session holds back.
        if (st.clear >= wake_batch || st.clear == st.count) wake_session(st);
    }
    stage_done(st);
}

unique_fd make_event()
{
    return unique_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
}

}  // namespace

decipher_ahead::decipher_ahead(std::shared_ptr<shared> state) : state_(std::move(state)) {}

std::unique_ptr<decipher_ahead> decipher_ahead::start(int fd, const crypt_keys& keys)
{
    std::unique_ptr<decipher_ahead> stage;
    try {
        auto st = std::make_shared<shared>();
        st->ring.resize(decipher_ahead_buffer_size);
        stage.reset(new decipher_ahead(st));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    shared& st = *stage->state_;
    st.fd = fd;
    st.keys = keys;
    st.wake = make_event();
    st.stop = make_event();
    if (!st.wake || !st.stop) return nullptr;
    // The decipherer first: until the receiver runs it only waits, so a receiver that
    // cannot be started leaves the socket unread and the session reads it itself.
    for (void (*body)(shared&) : {decipher_received, receive_ahead}) {
        {
            std::lock_guard<std::mutex> hold(st.lock);
            ++st.running;
        }
        if (branch([state = stage->state_, body] { body(*state); }) < 0) {
            stage_done(st);
            return nullptr;  // the destructor stops the decipherer, if it runs
        }
    }
    return stage;
}

decipher_ahead::~decipher_ahead()
{
    shared& st = *state_;
    {
        std::lock_guard<std::mutex> hold(st.lock);
        st.stopping = true;
    }
    st.room.notify_all();
    st.received.notify_all();
    set_event(st.stop);
    std::unique_lock<std::mutex> hold(st.lock);
    st.finished.wait(hold, [&] { return st.running == 0; });
}

ssize_t decipher_ahead::take(void* data, size_t len)
{
    shared& st = *state_;
    size_t head = 0, n = 0;
    {
        std::lock_guard<std::mutex> hold(st.lock);
        if (st.clear == 0) {
            if (st.ended) {
                if (st.end_error == 0) return 0;
                errno = st.end_error;
                return -1;
            }
            session_idle(st);
            errno = EAGAIN;
            return -1;
        }
        head = st.head;
        n = std::min(len, st.clear);
    }
    // Outside the lock: the deciphered part is the session's alone until it moves the
    // bounds, so the decipherer never waits on this copy.
    const size_t size = st.ring.size();
    const size_t first = std::min(n, size - head);
    auto* out = static_cast<unsigned char*>(data);
    std::memcpy(out, st.ring.data() + head, first);
    std::memcpy(out + first, st.ring.data(), n - first);
    bool wake_receiver = false;
    {
        std::lock_guard<std::mutex> hold(st.lock);
        const bool short_of_room = size - st.count < receive_room;
        st.head = (head + n) % size;
        st.count -= n;
        st.clear -= n;
        wake_receiver = short_of_room && size - st.count >= receive_room;
        if (nothing_for_session(st)) session_idle(st);
    }
    if (wake_receiver) st.room.notify_one();
    return static_cast<ssize_t>(n);
}

int decipher_ahead::wake_fd() const
{
    return state_->wake.get();
}

}  // namespace vornd
