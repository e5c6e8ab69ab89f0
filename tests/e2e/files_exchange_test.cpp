// SPDX-License-Identifier: GPL-2.0-or-later
// One session between two real daemons that moves files both ways: a netmail packet,
// a flow file with "^", "#", "~" and plain lines, a file box and a file request. Every
// file arrives byte-identical in the inbound the session's security says, and the
// sender's outbound is cleaned as each line and kind asks.
#include <gtest/gtest.h>

#include "support/daemon_files.h"

namespace vornd::e2e {
namespace {

// What one node queued for the other, and what must become of it.
struct outgoing {
    std::map<std::string, std::string> by_name;  // arrives under this name
    std::string packet, request;                 // arrive under generated names
    std::string del_path, trunc_path, keep_path, done_path, box_path;
    std::string flow_path, netmail_path, request_path;
    time_t stamp = 0;
};

// Fills `from`'s outbound and file box for 2:5020/`to_number`.
outgoing queue_everything(node& from, int to_number, const std::string& tag, unsigned seed)
{
    outgoing o;
    o.stamp = 1700000000 + static_cast<time_t>(seed) * 10;
    auto file = [&](const std::string& name, size_t size) {
        std::string path = from.path("files/" + name);
        std::string bytes = random_bytes(size, seed++);
        spit(path, bytes);
        set_mtime(path, o.stamp);
        return std::make_pair(path, bytes);
    };
    auto [del, del_bytes] = file(tag + "-del.bin", 300000);
    auto [trunc, trunc_bytes] = file(tag + "-trunc.bin", 70001);
    auto [keep, keep_bytes] = file(tag + "-keep.bin", 4096);
    auto [done, done_bytes] = file(tag + "-done.bin", 1000);
    o.del_path = del;
    o.trunc_path = trunc;
    o.keep_path = keep;
    o.done_path = done;
    o.by_name[tag + "-del.bin"] = del_bytes;
    o.by_name[tag + "-trunc.bin"] = trunc_bytes;
    o.by_name[tag + "-keep.bin"] = keep_bytes;

    o.flow_path = from.path(outbound_file(to_number, "flo"));
    spit(o.flow_path, "^" + del + "\n#" + trunc + "\n\n~" + done + "\n" + keep + "\n");

    int own[3] = {2, 5020, from.address()[7] - '0'}, peer[3] = {2, 5020, to_number};
    o.packet = mail_packet(own, peer, 2000, seed++);
    o.netmail_path = from.path(outbound_file(to_number, "out"));
    spit(o.netmail_path, o.packet);

    o.request = "wanted-" + tag + ".zip\r\n";
    o.request_path = from.path(outbound_file(to_number, "req"));
    spit(o.request_path, o.request);

    std::string box = filebox_dir(from.path("boxes"), to_number);
    o.box_path = box + "/" + tag + "-box.dat";
    o.by_name[tag + "-box.dat"] = random_bytes(12345, seed++);
    spit(o.box_path, o.by_name[tag + "-box.dat"]);
    set_mtime(o.box_path, o.stamp);
    return o;
}

void expect_received(const node& to, const std::string& inbound, const std::string& other,
                     const outgoing& o)
{
    auto got = files_in(to.path(inbound));
    for (auto& [name, bytes] : o.by_name) {
        ASSERT_TRUE(got.count(name)) << name << " missing in " << inbound << "\n" << to.log();
        EXPECT_EQ(checksum(got[name]), checksum(bytes)) << name;
        got.erase(name);
    }
    EXPECT_EQ(names_with_content(got, o.packet).size(), 1u) << "the netmail packet, once";
    EXPECT_EQ(names_with_content(got, o.request).size(), 1u) << "the file request, once";
    for (auto& [name, bytes] : got)
        EXPECT_TRUE(checksum(bytes) == checksum(o.packet) || checksum(bytes) == checksum(o.request))
            << "unexpected file " << name;
    for (auto& [name, bytes] : got) {
        bool pkt = name.size() == 12 && name.compare(8, 4, ".pkt") == 0;
        bool req = name.size() == 12 && name.compare(8, 4, ".req") == 0;
        EXPECT_TRUE(pkt || req) << name;
    }
    EXPECT_TRUE(files_in(to.path(other)).empty()) << "nothing in " << other;
    EXPECT_TRUE(files_in(to.path("tmp")).empty()) << "no partial left";
    // A received file keeps the time it was offered with.
    for (auto& [name, bytes] : o.by_name)
        EXPECT_EQ(mtime_of(to.path(inbound + "/" + name)), o.stamp) << name;
}

void expect_spool_cleaned(const outgoing& o)
{
    EXPECT_FALSE(file_exists(o.del_path)) << "\"^\" deletes";
    ASSERT_TRUE(file_exists(o.trunc_path)) << "\"#\" truncates, keeps the file";
    EXPECT_EQ(file_size_or_zero(o.trunc_path), 0u);
    EXPECT_EQ(slurp(o.keep_path).size(), 4096u) << "a plain line leaves the file";
    EXPECT_EQ(file_size_or_zero(o.done_path), 1000u) << "a \"~\" line is not sent";
    EXPECT_FALSE(file_exists(o.flow_path)) << "every line done: the flow file goes";
    EXPECT_FALSE(file_exists(o.netmail_path)) << "sent netmail goes";
    EXPECT_FALSE(file_exists(o.request_path)) << "a request goes after a good session";
    EXPECT_FALSE(file_exists(o.box_path)) << "file-box files go once sent";
}

class Exchange : public testing::TestWithParam<bool> {
protected:
    node a{"2:5020/1@fidonet", "Node A"};
    node b{"2:5020/2@fidonet", "Node B"};
};

TEST_P(Exchange, EverythingMovesBothWaysAndTheSpoolIsCleaned)
{
    bool secure = GetParam();
    std::string password = secure ? "secret" : "-";
    for (node* n : {&a, &b}) {
        std::filesystem::create_directories(n->path("boxes"));
        n->add_extra("filebox " + n->path("boxes") + "\n");
    }
    a.know(b, password);
    b.know(a, password);
    outgoing up = queue_everything(a, 2, "up", 10);
    outgoing down = queue_everything(b, 1, "down", 50);

    ASSERT_TRUE(b.start_listening({"-s"}));
    ASSERT_TRUE(a.start({"-p", "-P", b.address()}));
    exit_result r = a.wait_exit(60s);
    EXPECT_EQ(r.status, 0) << a.log();
    ASSERT_TRUE(b.wait_log(done_from(a))) << b.log();
    EXPECT_TRUE(a.log_has(done_to(b) + ", S/R: 6/6")) << a.log();
    EXPECT_EQ(b.stop(SIGTERM).status, 0);

    std::string inbound = secure ? "in" : "in-insecure";
    std::string other = secure ? "in-insecure" : "in";
    expect_received(b, inbound, other, up);
    expect_received(a, inbound, other, down);
    expect_spool_cleaned(up);
    expect_spool_cleaned(down);
    EXPECT_TRUE(a.outbound_files(".bsy").empty());
    EXPECT_TRUE(b.outbound_files(".bsy").empty());
}

// Both sides send at full speed at once, many small files (an M_FILE and an M_GOT each,
// so the message queues are at their busiest) and a large one, with the smallest data
// blocks: neither side ever waits on the other long enough for the time-out.
TEST_F(Exchange, FullSpeedBothWaysAtOnceNeverStalls)
{
    constexpr int small_files = 400;
    std::map<std::string, std::string> sent[2];
    node* nodes[2] = {&a, &b};
    for (int side = 0; side < 2; ++side) {
        node& from = *nodes[side];
        from.add_extra("oblksize 128\n");
        std::string flow;
        for (int i = 0; i <= small_files; ++i) {
            std::string name = (side ? "down" : "up") + std::to_string(i) + ".dat";
            std::string bytes = random_bytes(i == small_files ? 4u << 20 : 300, 7 + side * 1000 + i);
            std::string path = from.path("files/" + name);
            spit(path, bytes);
            sent[side][name] = bytes;
            flow += "^" + path + "\n";
        }
        spit(from.path(outbound_file(side ? 1 : 2, "flo")), flow);
    }
    a.know(b, "secret");
    b.know(a, "secret");
    ASSERT_TRUE(b.start_listening({"-s"}));
    ASSERT_TRUE(a.start({"-p", "-P", b.address()}));
    EXPECT_EQ(a.wait_exit(180s).status, 0) << a.log();
    ASSERT_TRUE(b.wait_log(done_from(a))) << b.log();
    EXPECT_FALSE(a.log_has("timeout!") || b.log_has("timeout!"));
    for (int side = 0; side < 2; ++side) {
        auto got = files_in(nodes[1 - side]->path("in"));
        EXPECT_EQ(got.size(), sent[side].size());
        for (auto& [name, bytes] : sent[side]) EXPECT_EQ(checksum(got[name]), checksum(bytes)) << name;
    }
    EXPECT_EQ(b.stop(SIGTERM).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Sessions, Exchange, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                             return p.param ? "Secure" : "NonSecure";
                         });

}  // namespace
}  // namespace vornd::e2e
