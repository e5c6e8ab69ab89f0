// SPDX-License-Identifier: GPL-2.0-or-later
// Names that others may plant in the temporary inbound and the inbound (symlinks,
// FIFOs, directories under the names of a partial pair or of a received file) and
// offers that a stranger shapes (a NUL in a name, more data than announced, a file too
// big for the free space): the daemon never writes, stamps or renames through a planted
// entry, never hangs on one, refuses only the file concerned, and never lets a partial
// outgrow its announced size.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>

#include "support/vornp_client.h"

namespace vornd::e2e {
namespace {

namespace fs = std::filesystem;

const std::string caller_address = "2:5021/1@fidonet";
const std::string caller_password = "Qx7-zebra-Pw";
const std::string victim_text = "a file of the daemon's user outside the spool\n";

class Planted : public testing::Test {
protected:
    node daemon{"2:5020/1@fidonet", "Careful"};

    void start(const std::string& extra = "") {
        daemon.add_extra("node " + caller_address + " 127.0.0.1:9 " + caller_password + "\n" + extra);
        ASSERT_TRUE(daemon.start_listening({"-s"}));
    }

    void TearDown() override {
        if (daemon.running()) {
            EXPECT_EQ(daemon.stop(SIGTERM).status, 0);
        }
    }

    session_plan plan(std::vector<outgoing_file> files) const {
        session_plan p;
        p.address = caller_address;
        p.password = caller_password;
        p.files = std::move(files);
        return p;
    }

    // Leaves a partial of `f` with `cut` bytes in the temporary inbound; gives the path
    // of its header without the extension.
    std::string leave_partial(outgoing_file f, size_t cut) {
        f.cut_after = cut;
        session_result r = run_session(daemon.port(), plan({f}));
        EXPECT_EQ(r.error, "cut");
        EXPECT_TRUE(daemon.wait_log("receiving of " + f.name + " interrupted at " + std::to_string(cut)))
            << daemon.log();
        EXPECT_TRUE(daemon.wait_log("done (from " + caller_address)) << daemon.log();
        wait_until_idle();
        for (const auto& e : fs::directory_iterator(daemon.path("tmp")))
            if (e.path().extension() == ".hr") return e.path().parent_path() / e.path().stem();
        ADD_FAILURE() << "no partial left";
        return {};
    }

    // The session is over when its busy flags are gone: only then may the next one
    // present the same address.
    void wait_until_idle() {
        EXPECT_TRUE(wait_until([&] { return daemon.outbound_files(".bsy").empty(); }, 10s)) << daemon.log();
    }

    std::string victim_path() const { return daemon.path("victim.txt"); }

    // Puts `kind` at `path` (whatever was there goes first): "symlink" to the victim,
    // "fifo", or "directory".
    void plant(const std::string& path, const std::string& kind) {
        fs::remove_all(path);
        if (kind == "symlink") {
            fs::create_symlink(victim_path(), path);
        } else if (kind == "fifo") {
            ASSERT_EQ(::mkfifo(path.c_str(), 0660), 0);
        } else {
            fs::create_directory(path);
        }
    }

    // Sends `f` whole on a logged-in peer (whose own batch the daemon, having nothing
    // to send, has ended or ends), waits for its M_GOT, and ends the batch: the daemon
    // then closes the session.
    static bool send_and_finish(raw_peer& peer, const outgoing_file& f) {
        uint64_t offset = 0;
        std::string text;
        bool peer_eob = false;
        return peer.send_message(M_FILE, file_words(f, 0)) &&
               peer.send_bytes(data_frame(f.data.data(), f.data.size())) &&
               read_file_answer(peer, f, offset, text, peer_eob, 10s) == M_GOT &&
               peer.send_message(M_EOB, "") && peer.closed_by_peer(10s);
    }

    static outgoing_file file_of(const std::string& name, int index, size_t size) {
        outgoing_file f;
        f.name = name;
        f.data = file_content(3, index, size);
        return f;
    }

    // A raw peer logged in as the listed caller.
    bool login(raw_peer& peer) {
        std::string word, error, ok;
        return peer.connect(daemon.port()) && read_opening(peer, word, error, 10s) &&
               peer.send_message(M_NUL, "SYS planted") && peer.send_message(M_ADR, caller_address) &&
               peer.send_message(M_PWD, password_text(caller_password, word)) && peer.read_until(M_OK, ok, 10s);
    }

    static fs::file_type type_of(const std::string& path) { return fs::symlink_status(path).type(); }
};

struct planted_case {
    const char* extension;  // the member of the pair replaced
    const char* kind;
};

void PrintTo(const planted_case& c, std::ostream* os) { *os << c.extension << " " << c.kind; }

class PlantedPartial : public Planted, public testing::WithParamInterface<planted_case> {};

TEST_P(PlantedPartial, IsIgnoredAndTheFileArrivesWholeThroughANewPair)
{
    const planted_case c = GetParam();
    start();
    outgoing_file f = file_of("resumed.bin", 1, 10000);
    const std::string base = leave_partial(f, 4000);
    ASSERT_FALSE(base.empty());
    const std::string planted = base + c.extension;
    // The victim holds what the planted header would name, so that following the link
    // would look like a proper pair.
    spit(victim_path(), c.extension == std::string(".hr") ? slurp(base + ".hr") : victim_text);
    const std::string victim_before = slurp(victim_path());
    ASSERT_EQ(::utimes(victim_path().c_str(), nullptr), 0);
    struct stat before {};
    ASSERT_EQ(::stat(victim_path().c_str(), &before), 0);
    plant(planted, c.kind);
    const fs::file_type planted_type = type_of(planted);

    session_result r = run_session(daemon.port(), plan({f}));
    EXPECT_TRUE(r.finished && r.confirmed == 1) << r.error << "\n" << daemon.log();
    EXPECT_TRUE(slurp(daemon.path("in/resumed.bin")) == f.data);
    EXPECT_EQ(type_of(daemon.path("in/resumed.bin")), fs::file_type::regular);

    // Nothing was written or stamped through the planted entry, which is where it was.
    struct stat after {};
    ASSERT_EQ(::stat(victim_path().c_str(), &after), 0);
    EXPECT_EQ(slurp(victim_path()), victim_before);
    EXPECT_EQ(after.st_mtime, before.st_mtime);
    EXPECT_EQ(type_of(planted), planted_type) << planted;
    for (const char* dir : {"in", "in-insecure"})
        for (const auto& e : fs::directory_iterator(daemon.path(dir)))
            EXPECT_EQ(e.symlink_status().type(), fs::file_type::regular) << e.path();
    // A planted data file is reported by name.
    if (c.extension == std::string(".dt")) {
        EXPECT_TRUE(daemon.log_has(planted + " is not a regular file, ignored")) << daemon.log();
    }
    EXPECT_TRUE(daemon.running());
}

INSTANTIATE_TEST_SUITE_P(EachKind, PlantedPartial,
                         testing::Values(planted_case{".dt", "symlink"}, planted_case{".dt", "fifo"},
                                         planted_case{".dt", "directory"}, planted_case{".hr", "symlink"},
                                         planted_case{".hr", "fifo"}, planted_case{".hr", "directory"}),
                         [](const testing::TestParamInfo<planted_case>& info) {
                             return std::string(info.param.extension + 1) + "_" + info.param.kind;
                         });

TEST_F(Planted, PlantedPairsOutliveTheCleanUpOfAGoodSession)
{
    // After a good session the caller's pairs are removed: a planted data file is not
    // removed (nor is anything removed through it), and its header stays beside it.
    start();
    outgoing_file f = file_of("left.bin", 2, 9000);
    const std::string base = leave_partial(f, 3000);
    ASSERT_FALSE(base.empty());
    spit(victim_path(), victim_text);
    plant(base + ".dt", "symlink");

    outgoing_file other = file_of("other.txt", 3, 2000);
    session_result r = run_session(daemon.port(), plan({other}));
    ASSERT_TRUE(r.finished && r.confirmed == 1) << r.error << "\n" << daemon.log();
    EXPECT_TRUE(daemon.wait_log("done (from " + caller_address + ", OK")) << daemon.log();
    EXPECT_EQ(type_of(base + ".dt"), fs::file_type::symlink);
    EXPECT_EQ(type_of(base + ".hr"), fs::file_type::regular);
    EXPECT_EQ(slurp(victim_path()), victim_text);
}

TEST_F(Planted, ASymlinkUnderTheReceivedNameIsNeitherFollowedNorReplaced)
{
    start();
    spit(victim_path(), victim_text);
    fs::create_directories(daemon.path("in"));
    fs::create_symlink(victim_path(), daemon.path("in/mail.pkt"));
    outgoing_file f = file_of("mail.pkt", 4, 3000);
    session_result r = run_session(daemon.port(), plan({f}));
    ASSERT_TRUE(r.finished && r.confirmed == 1) << r.error << "\n" << daemon.log();
    EXPECT_EQ(slurp(victim_path()), victim_text);
    EXPECT_EQ(type_of(daemon.path("in/mail.pkt")), fs::file_type::symlink);
    // The data goes under the next free name instead.
    EXPECT_TRUE(slurp(daemon.path("in/maim.pkt")) == f.data) << daemon.log();
}

TEST_F(Planted, ASymlinkToALookAlikeIsNotAFileAlreadyThere)
{
    // Taken for the file already received, the link would make the sender delete its
    // only copy while nothing was received.
    start();
    outgoing_file f = file_of("twin.bin", 9, 2000);
    spit(victim_path(), std::string(f.data.size(), 'v'));
    struct timeval times[2] = {{f.time, 0}, {f.time, 0}};
    ASSERT_EQ(::utimes(victim_path().c_str(), times), 0);
    fs::create_directories(daemon.path("in"));
    fs::create_symlink(victim_path(), daemon.path("in/twin.bin"));
    session_result r = run_session(daemon.port(), plan({f}));
    ASSERT_TRUE(r.finished && r.confirmed == 1) << r.error << "\n" << daemon.log();
    EXPECT_FALSE(daemon.log_has("already have twin.bin")) << daemon.log();
    EXPECT_TRUE(daemon.log_has("rcvd: twin.bin")) << daemon.log();
    EXPECT_EQ(slurp(victim_path()), std::string(f.data.size(), 'v'));
}

TEST_F(Planted, ANulInAnOfferedNameSkipsThatFileAlone)
{
    start();
    raw_peer peer;
    ASSERT_TRUE(login(peer)) << daemon.log();
    const std::string evil = std::string("nul\0x.txt", 9);
    const std::string data = file_content(3, 5, 1500);
    ASSERT_TRUE(peer.send_message(M_FILE, evil + " 1500 1700000000 0"));
    ASSERT_TRUE(peer.send_bytes(data_frame(data.data(), data.size())));
    std::string skipped;
    ASSERT_TRUE(peer.read_until(M_SKIP, skipped, 10s)) << daemon.log();
    EXPECT_EQ(skipped, "nul\\x00x.txt 1500 1700000000");

    // The session goes on: the next file arrives.
    outgoing_file f = file_of("after.txt", 6, 2500);
    EXPECT_TRUE(send_and_finish(peer, f)) << daemon.log();
    EXPECT_TRUE(slurp(daemon.path("in/after.txt")) == f.data);
    EXPECT_TRUE(daemon.log_has("skipping nul\\x00x.txt (the name holds a NUL byte)")) << daemon.log();
    EXPECT_FALSE(daemon.log_has("missing tmp file")) << daemon.log();
    for (const char* dir : {"in", "in-insecure"})
        for (auto& [name, bytes] : files_under(daemon.path(dir))) EXPECT_NE(name.substr(0, 3), "nul") << name;
}

TEST_F(Planted, DataPastTheAnnouncedSizeIsNeverWritten)
{
    // A resumed file whose sender sends a whole frame more than it announced: not a
    // byte of that frame reaches the partial, the session ends with M_ERR, and the
    // next session resumes from no more than the size.
    start();
    outgoing_file f = file_of("grows.bin", 7, 10000);
    const std::string base = leave_partial(f, 6000);
    ASSERT_FALSE(base.empty());

    raw_peer peer;
    ASSERT_TRUE(login(peer)) << daemon.log();
    ASSERT_TRUE(peer.send_message(M_FILE, file_words(f, 0)));
    std::string get;
    ASSERT_TRUE(peer.read_until(M_GET, get, 10s)) << daemon.log();
    EXPECT_EQ(get, "grows.bin 10000 1700000000 6000");
    ASSERT_TRUE(peer.send_message(M_FILE, file_words(f, 6000)));
    const std::string too_much = f.data.substr(6000) + std::string(2000, 'x');
    ASSERT_TRUE(peer.send_bytes(data_frame(too_much.data(), too_much.size())));
    std::string err;
    EXPECT_TRUE(peer.read_until(M_ERR, err, 10s)) << daemon.log();
    EXPECT_TRUE(peer.closed_by_peer(10s));
    peer.close();
    EXPECT_TRUE(daemon.wait_log("rcvd 2000 extra bytes!")) << daemon.log();
    EXPECT_TRUE(daemon.wait_log("done (from " + caller_address)) << daemon.log();
    EXPECT_EQ(fs::file_size(base + ".dt"), 6000u);
    EXPECT_FALSE(fs::exists(daemon.path("in/grows.bin")));
    wait_until_idle();

    f.expect_resume = true;
    session_result r = run_session(daemon.port(), plan({f}));
    EXPECT_TRUE(r.finished && r.confirmed == 1 && r.resumed == 1) << r.error << "\n" << daemon.log();
    EXPECT_TRUE(slurp(daemon.path("in/grows.bin")) == f.data);
}

TEST_F(Planted, AnOfferRefusedForFreeSpaceLeavesNothingInTheTemporaryInbound)
{
    // No file system has this much room above the reserve.
    start("minfree 2000000000\n");
    outgoing_file f = file_of("refused.bin", 8, 5000);
    raw_peer peer;
    ASSERT_TRUE(login(peer)) << daemon.log();
    ASSERT_TRUE(peer.send_message(M_FILE, file_words(f, 0)));
    std::string skipped;
    ASSERT_TRUE(peer.read_until(M_SKIP, skipped, 10s)) << daemon.log();
    EXPECT_TRUE(daemon.log_has("no enough free space in ")) << daemon.log();
    peer.close();
    ASSERT_TRUE(daemon.wait_log("done (from " + caller_address)) << daemon.log();
    EXPECT_TRUE(fs::is_empty(daemon.path("tmp"))) << files_under(daemon.path("tmp")).size();
}

}  // namespace
}  // namespace vornd::e2e
