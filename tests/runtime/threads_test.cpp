// SPDX-License-Identifier: GPL-2.0-or-later
#include "runtime/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>
#include <cstring>
#include <string>
#include <vector>

#include "log/log.h"
#include "support/child_process.h"
#include "support/loopback.h"

namespace vornd {
namespace {

// Runs the thread starter, events, locks and socket tables with real threads. A test usually
// starts a thread with branch(), lets it store its findings in atomics or captured locals, and
// waits on `done` before reading them. That wait also keeps locals captured by reference alive
// until the thread has finished with them. Where a thread must be blocked before the next step,
// the test reads its state from /proc instead of trusting a fixed delay.
class ThreadsTest : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each test, so `done` starts fresh and a signal left
    // over from one test cannot satisfy the next.
    void SetUp() override {
        create_process_locks();
        done.create();
    }
    process_event done{"test-done"};
};

struct call_record {
    int number;
    char text[16];
};

std::atomic<int> seen_number{0};
// Needs no atomic: the thread writes it before signalling, and the test reads it after its wait on
// the same event.
std::string seen_text;
std::atomic<bool> seen_null{false};
// Points at the running test's `done`. record_block is a plain function and can capture nothing,
// so this must be set before branch() starts it.
process_event* copy_done = nullptr;

void record_block(void* arg) {
    if (arg) {
        auto* block = static_cast<call_record*>(arg);
        seen_text = block->text;
        seen_number = block->number;
    } else {
        seen_null = true;
    }
    // Comes last, because the test reads the results as soon as this wakes it.
    copy_done->signal();
}

TEST_F(ThreadsTest, ThreadGetsItsOwnCopyOfTheArgumentBlock) {
    copy_done = &done;
    call_record record{42, "outbound"};
    ASSERT_GE(branch(record_block, &record, sizeof record), 0);
    // The caller may reuse its block at once.
    record.number = -1;
    std::strcpy(record.text, "changed");
    ASSERT_EQ(done.wait(10), 0);
    // 42 and not -1: the block was copied before branch() returned, however late the thread itself
    // began to run.
    EXPECT_EQ(seen_number, 42);
    EXPECT_EQ(seen_text, "outbound");
}

TEST_F(ThreadsTest, EmptyArgumentBlockGivesNoArgument) {
    copy_done = &done;
    call_record record{7, "x"};
    // The pointer is valid but the size is 0, and the size decides: the thread receives null.
    ASSERT_GE(branch(record_block, &record, 0), 0);
    ASSERT_EQ(done.wait(10), 0);
    EXPECT_TRUE(seen_null);
}

TEST_F(ThreadsTest, ThreadRunsWithItsNumberStackAndBlockedSignals) {
    std::atomic<unsigned long> number{0};
    std::atomic<std::size_t> stack{0};
    std::atomic<bool> signals_blocked{false};
    std::atomic<bool> detached{false};
    const int handle = branch([&] {
        number = thread_number();
        pthread_attr_t attr;
        // Asks for the attributes of the running thread itself, so the checks see what it really
        // got and not what was requested. The attribute object has to be destroyed after use.
        pthread_getattr_np(pthread_self(), &attr);
        std::size_t size = 0;
        pthread_attr_getstacksize(&attr, &size);
        int state = 0;
        pthread_attr_getdetachstate(&attr, &state);
        pthread_attr_destroy(&attr);
        stack = size;
        detached = state == PTHREAD_CREATE_DETACHED;
        sigset_t mask;
        // With a null set nothing is blocked or unblocked; the call just reads the current mask.
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        signals_blocked = sigismember(&mask, SIGINT) && sigismember(&mask, SIGQUIT) &&
                          sigismember(&mask, SIGHUP) && sigismember(&mask, SIGTERM);
        done.signal();
    });
    ASSERT_GE(handle, 0);
    ASSERT_EQ(done.wait(10), 0);
    // The handle branch() returns to the caller is the same number the thread sees as its own.
    EXPECT_EQ(static_cast<unsigned long>(handle), number.load());
    EXPECT_NE(number.load(), thread_number());
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Sanitizer builds are held only to a lower bound; other builds must give exactly 256 * 1024 =
    // 262144 bytes.
    EXPECT_GE(stack.load(), 256u * 1024);
#else
    EXPECT_EQ(stack.load(), 256u * 1024);
#endif
    EXPECT_TRUE(detached);
    EXPECT_TRUE(signals_blocked);
    // The caller's own mask is as it was.
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGTERM));
}

TEST_F(ThreadsTest, FunctionBodyOwnsWhatItCaptured) {
    std::string result;
    {
        // This string is gone at the end of the block, perhaps before the thread runs, so the
        // thread must work from the copy inside the lambda. `result` is captured by reference and
        // outlives the thread's use of it because of the wait below.
        std::string text = "captured by value";
        ASSERT_GE(branch([&result, this, text] {
                      result = text;
                      done.signal();
                  }),
                  0);
    }
    ASSERT_EQ(done.wait(10), 0);
    EXPECT_EQ(result, "captured by value");
}

// ---- events

TEST_F(ThreadsTest, EventTimesOutWhenNotSignalled) {
    EXPECT_EQ(client_wakeup_event.wait(1), -1);
    // A wait of 0 asks for the state at once and reports an unset event the same way as a
    // time-out.
    EXPECT_EQ(client_wakeup_event.wait(0), -1);
}

TEST_F(ThreadsTest, EventIsAutoReset) {
    ASSERT_EQ(client_wakeup_event.signal(), 0);
    ASSERT_EQ(client_wakeup_event.signal(), 0);  // a set event stays set once
    EXPECT_EQ(client_wakeup_event.wait(1), 0);
    // Two signals gave one wake-up: the first wait used up the set state, so this one times out
    // and the event is left unset.
    EXPECT_EQ(client_wakeup_event.wait(1), -1);
}

// True once the thread `tid` of this process is asleep in the kernel (in a wait).
bool asleep(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The line has the form "12 (name) S ...", and the name may itself hold spaces or brackets.
    // Searching for the last ')' finds its true end, with the state letter two places further on.
    const size_t close = all.rfind(')');
    // A thread that has ended has no stat file; the text is then empty, nothing is found and the
    // answer is false.
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'S';
}

// Waits up to a minute for every thread in `tids` to have announced itself (a non-zero
// id) and to be asleep.
bool all_asleep(const std::atomic<pid_t>* tids, int count) {
    for (int round = 0; round < 60000; ++round) {
        bool all = true;
        // The id is tested first, so a thread that has not announced itself is not looked up, and
        // the loop stops at the first one still awake.
        for (int i = 0; i < count && all; ++i) all = tids[i] != 0 && asleep(tids[i]);
        if (all) return true;
        usleep(1000);
    }
    return false;
}

TEST_F(ThreadsTest, OneSignalReleasesOneWaiter) {
    std::atomic<int> released{0};
    std::atomic<int> finished{0};
    std::atomic<pid_t> waiters[2] = {0, 0};
    for (int i = 0; i < 2; ++i)
        ASSERT_GE(branch([&, i] {
                      // Published before the wait, since all_asleep() takes a zero id to mean a
                      // thread that has not started.
                      waiters[i] = static_cast<pid_t>(::gettid());
                      // A wait ended by close() returns -1 and is not counted as a release.
                      if (client_wakeup_event.wait(60) == 0) ++released;
                      // The atomic increment gives each thread a different value, so just the
                      // second one to finish sees 2 and signals.
                      if (++finished == 2) done.signal();
                  }),
                  0);
    // Both wait before the signal, however late their threads start.
    ASSERT_TRUE(all_asleep(waiters, 2));
    client_wakeup_event.signal();
    for (int i = 0; i < 60000 && released == 0; ++i) usleep(1000);
    EXPECT_EQ(released, 1);
    // The other is still waiting: closing the event ends its wait without a release.
    for (int i = 0; i < 60000 && finished == 0; ++i) usleep(1000);
    EXPECT_EQ(finished, 1);
    // One thread has finished, so the one found asleep is the waiter that the signal did not
    // release.
    EXPECT_TRUE(asleep(waiters[0]) || asleep(waiters[1]));
    client_wakeup_event.close();
    ASSERT_EQ(done.wait(60), 0);
    EXPECT_EQ(released, 1);
    // The event is shared by the whole program, so it is made anew for the tests that follow.
    client_wakeup_event.create();
}

TEST_F(ThreadsTest, SignalFromAnotherThreadWakesTheWaiter) {
    ASSERT_GE(branch([] {
                  // The 50 ms let the test reach its wait first. Should the signal come earlier,
                  // the event stays set and the wait still returns 0.
                  usleep(50000);
                  client_wakeup_event.signal();
              }),
              0);
    EXPECT_EQ(client_wakeup_event.wait(10), 0);
}

TEST_F(ThreadsTest, AbsentEventFailsAndClosingReleasesWaiters) {
    process_event event{"scratch"};
    // Constructing an event does not create it: until create() is called, signal and wait both
    // fail with -1.
    EXPECT_EQ(event.signal(), -1);
    EXPECT_EQ(event.wait(1), -1);
    event.create();
    std::atomic<int> result{0};
    std::atomic<pid_t> waiter{0};
    ASSERT_GE(branch([&] {
                  waiter = static_cast<pid_t>(::gettid());
                  result = event.wait(60);
                  done.signal();
              }),
              0);
    ASSERT_TRUE(all_asleep(&waiter, 1));  // waiting when the event closes
    event.close();
    ASSERT_EQ(done.wait(10), 0);
    // A time-out would also give -1, but that wait was for 60 and `done` arrived within 10, so it
    // was the close that ended it.
    EXPECT_EQ(result, -1);
    EXPECT_EQ(event.signal(), -1);
}

// ---- locks

TEST_F(ThreadsTest, LockIsRecursiveAndFreeOnlyWhenReleasedAsOftenAsTaken) {
    process_lock lock{"scratch"};
    lock.create();
    ASSERT_EQ(lock.lock(), 0);
    // The second take by the same thread succeeds at once and raises the depth to 2.
    ASSERT_EQ(lock.lock(), 0);
    std::atomic<bool> taken{false};
    std::atomic<pid_t> taker{0};
    ASSERT_GE(branch([&] {
                  taker = static_cast<pid_t>(::gettid());
                  lock.lock();
                  taken = true;
                  // The lock is let go before `done` is signalled, so the thread no longer uses it
                  // when the test ends and destroys it.
                  lock.unlock();
                  done.signal();
              }),
              0);
    EXPECT_EQ(lock.unlock(), 0);
    ASSERT_TRUE(all_asleep(&taker, 1));  // blocked on the lock still held once
    // The depth went from 2 to 1, which is not enough to let another thread in; the next unlock
    // brings it to 0.
    EXPECT_FALSE(taken);
    EXPECT_EQ(lock.unlock(), 0);
    ASSERT_EQ(done.wait(10), 0);
    EXPECT_TRUE(taken);
    EXPECT_EQ(lock.unlock(), -1);  // not held any more
}

TEST_F(ThreadsTest, LockNeverCreatedFailsQuietly) {
    process_lock lock{"scratch"};
    EXPECT_EQ(lock.lock(), -1);
    EXPECT_EQ(lock.unlock(), -1);
    lock.close();  // closing an absent lock does nothing
    // Closing a lock that was never created leaves it absent, so taking it still returns -1 and is
    // not treated as taking a closed lock.
    EXPECT_EQ(lock.lock(), -1);
    lock.create();
    ASSERT_EQ(lock.lock(), 0);
    lock.close();
    // Taken before the close, it can still be let go.
    EXPECT_EQ(lock.unlock(), 0);
}

// Taking a closed lock is a fault: it does not quietly hold nothing.
TEST_F(ThreadsTest, ClosedLockFailsLoudly) {
    // Runs in a child because the fault may end the process. The log line after the hold shows
    // whether execution got past it.
    const auto child = test::run_in_child([] {
        process_lock lock{"scratch"};
        lock.create();
        lock.close();
        lock_hold hold(lock);
        write_log(1, "went on without the lock");
    });
#ifndef NDEBUG
    EXPECT_EQ(child.status, 1) << child.err;
    EXPECT_NE(child.err.find("the scratch lock is taken after it was closed"), std::string::npos) << child.err;
    EXPECT_EQ(child.err.find("went on without the lock"), std::string::npos) << child.err;
#else
    // With NDEBUG the fault is still reported, but the body runs to its end, which run_in_child()
    // turns into status 0.
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_NE(child.err.find("the scratch lock is taken after it was closed"), std::string::npos) << child.err;
#endif
}

TEST_F(ThreadsTest, OnlyTheHolderReleasesALock) {
    process_lock lock{"scratch"};
    lock.create();
    ASSERT_EQ(lock.lock(), 0);
    std::atomic<int> result{0};
    ASSERT_GE(branch([&] {
                  result = lock.unlock();
                  done.signal();
              }),
              0);
    ASSERT_EQ(done.wait(10), 0);
    EXPECT_EQ(result, -1);
    // The failed unlock by the other thread took nothing away: the lock is still held here and can
    // be released once.
    EXPECT_EQ(lock.unlock(), 0);
}

TEST_F(ThreadsTest, ReleaseHeldLetsGoOfEveryLevel) {
    ASSERT_EQ(counters_lock.lock(), 0);
    ASSERT_EQ(counters_lock.lock(), 0);
    ASSERT_EQ(resolver_lock.lock(), 0);
    release_locks_held_by_this_thread();
    std::atomic<bool> taken{false};
    // Another thread has to try, because the locks are recursive and this thread could take them
    // again even if it still held them.
    ASSERT_GE(branch([&] {
                  lock_hold counters(counters_lock);
                  lock_hold resolver(resolver_lock);
                  taken = true;
                  done.signal();
              }),
              0);
    ASSERT_EQ(done.wait(10), 0);
    EXPECT_TRUE(taken);
    EXPECT_EQ(counters_lock.unlock(), -1);
}

// ---- socket tables

TEST_F(ThreadsTest, SocketSetKeepsOrderWithoutDuplicatesOrCap) {
    // Numbers only: nothing here shuts them down.
    for (int s = 1000; s < 1100; ++s) socket_set_add(s);
    // A second add of a member changes nothing, nor does removing 4242, which was never added: 100
    // - 1 = 99 members remain.
    socket_set_add(1000);
    socket_set_remove(1050);
    socket_set_remove(4242);
    const std::vector<int> members = socket_set_members();
    ASSERT_EQ(members.size(), 99u);
    EXPECT_EQ(members.front(), 1000);
    EXPECT_EQ(members[49], 1049);
    // Index 49 holds 1049 and index 50 holds 1051: removing 1050 closed the gap and kept the
    // order.
    EXPECT_EQ(members[50], 1051);
    EXPECT_EQ(members.back(), 1099);
    socket_set_add(1050);  // back, at the end
    EXPECT_EQ(socket_set_members().back(), 1050);
    EXPECT_EQ(socket_set_members().size(), 100u);
    // The set is shared by the program, so these made-up numbers must not stay for a test that
    // shuts down every member.
    for (int s = 1000; s < 1100; ++s) socket_set_remove(s);
    EXPECT_TRUE(socket_set_members().empty());
}

TEST_F(ThreadsTest, ListeningTableIsTakenWhole) {
    listen_socket_add(900);
    listen_socket_add(901);
    EXPECT_EQ(listen_sockets(), (std::vector<int>{900, 901}));
    // Taking returns the same list as reading it, but leaves the table empty.
    EXPECT_EQ(listen_sockets_take(), (std::vector<int>{900, 901}));
    EXPECT_TRUE(listen_sockets().empty());
    EXPECT_TRUE(listen_sockets_take().empty());
}

TEST_F(ThreadsTest, ShuttingDownTheSetWakesEveryBlockedSessionBeyondSixtyFour) {
    constexpr int sessions = 80;
    std::vector<std::unique_ptr<test::socket_pair>> pairs;
    std::atomic<int> running{0};
    std::atomic<int> woken{0};
    for (int i = 0; i < sessions; ++i) {
        pairs.push_back(std::make_unique<test::socket_pair>());
        ASSERT_TRUE(test::make_tcp_pair(*pairs.back()));
        const int sock = std::exchange(pairs.back()->a, -1);  // the session thread owns it
        // Added before the thread starts, so the shutdown reaches this socket even if its thread
        // has not yet got to recv().
        socket_set_add(sock);
        // Counted before the start as well. No session ends before the shutdown, so the count
        // cannot fall to 0 while others are still being started.
        ++running;
        ASSERT_GE(branch([&, sock] {
                      char byte;
                      // Shutting down a socket makes a blocked or later recv() return 0; an error
                      // would give -1 and not be counted.
                      if (recv(sock, &byte, 1, 0) == 0) ++woken;
                      // Removed before the close: once closed, the number may be given to a new
                      // socket, and the set would then name the wrong one.
                      socket_set_remove(sock);
                      close(sock);
                      if (--running == 0) done.signal();
                  }),
                  0);
    }
    socket_set_shut_down_all();
    ASSERT_EQ(done.wait(30), 0);
    EXPECT_EQ(woken, sessions);
    EXPECT_TRUE(socket_set_members().empty());
}

}  // namespace
}  // namespace vornd
