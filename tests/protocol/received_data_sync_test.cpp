// SPDX-License-Identifier: GPL-2.0-or-later
// A received file's data is on the disk before the peer is told it arrived: the data
// file is synced (fdatasync or fsync) whole before M_GOT is queued for it, in ND mode
// too, where the file waits in its pair until the next batch.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/handshake.h"
#include "support/log_capture.h"
#include "protocol/receive_fixture.h"

namespace vornd::test {
namespace {

// One sync of a regular file: which file, how long it was, and whether the session
// watched had already queued an M_GOT at that moment.
struct file_sync {
    dev_t device;
    ino_t inode;
    off_t size;
    bool got_already_queued;
};

std::mutex syncs_lock;
std::vector<file_sync> syncs;
const session_state* watched = nullptr;  // set by the test while it receives

void note_sync(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::lock_guard hold(syncs_lock);
    bool queued = false;
    if (watched)
        for (const queued_message& m : watched->message_queue) queued = queued || m.type == M_GOT;
    syncs.push_back({st.st_dev, st.st_ino, st.st_size, queued});
}

}  // namespace
}  // namespace vornd::test

// This program's fdatasync and fsync note each sync of a regular file, then pass the
// call through to the system's.
extern "C" int fdatasync(int fd)
{
    using sync_call = int (*)(int);
    static const sync_call system_call = reinterpret_cast<sync_call>(dlsym(RTLD_NEXT, "fdatasync"));
    vornd::test::note_sync(fd);
    return system_call(fd);
}

extern "C" int fsync(int fd)
{
    using sync_call = int (*)(int);
    static const sync_call system_call = reinterpret_cast<sync_call>(dlsym(RTLD_NEXT, "fsync"));
    vornd::test::note_sync(fd);
    return system_call(fd);
}

namespace vornd::test {
namespace {

class ReceivedDataSync : public receive_test, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        std::lock_guard hold(syncs_lock);
        syncs.clear();
        watched = &s;
    }
    void TearDown() override
    {
        std::lock_guard hold(syncs_lock);
        watched = nullptr;
    }
};

TEST_P(ReceivedDataSync, WholeDataFileIsSyncedBeforeItsGotIsQueued)
{
    test::log_capture quiet;
    const bool nd = GetParam();
    if (nd) s.nd_flags = nd_wanted;
    const std::string bytes(3000, 'm');
    ASSERT_EQ(offer("mail.pkt", bytes.size()), 1);
    ASSERT_TRUE(s.in.file);
    struct stat partial;
    ASSERT_EQ(::fstat(::fileno(s.in.file.get()), &partial), 0);
    // In two frames: the first leaves the file short of its size, no M_GOT yet.
    ASSERT_EQ(data(bytes.substr(0, 1000)), 1);
    ASSERT_EQ(data(bytes.substr(1000)), 1);

    std::vector<queued> sent = take_messages();
    ASSERT_TRUE(std::any_of(sent.begin(), sent.end(), [](const queued& q) { return q.type == M_GOT; }))
        << "no M_GOT for the whole file";
    std::lock_guard hold(syncs_lock);
    bool synced_whole_before = false;
    for (const file_sync& f : syncs)
        if (f.device == partial.st_dev && f.inode == partial.st_ino && f.size == off_t(bytes.size()) &&
            !f.got_already_queued)
            synced_whole_before = true;
    EXPECT_TRUE(synced_whole_before) << syncs.size() << " syncs of regular files, none of the whole data "
                                        "file before M_GOT was queued";
}

INSTANTIATE_TEST_SUITE_P(Modes, ReceivedDataSync, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "NdMode" : "Plain"; });

}  // namespace
}  // namespace vornd::test
