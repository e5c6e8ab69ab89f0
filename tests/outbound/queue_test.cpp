// SPDX-License-Identifier: GPL-2.0-or-later
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "outbound/fixture.h"
#include "outbound/queue.h"
#include "outbound/marks.h"

namespace vornd::test {
namespace {

using strings = std::vector<std::string>;

// Checks the queue of things to send, and the marks on node records that tell which node to call.
// queue_add_file() works in two ways: given a queue it puts an entry at the head, given mark_mode
// it only raises the flavours in the node's record. Sessions then use queue_sort() and
// queue_next(), which hands out entries by setting their taken flag but leaves them in the list,
// while next_node_to_call() and print_queue() read the records. The helpers below fill a queue
// from short names and read back the order of its paths.
class outbound_queue : public outbound_test {
protected:
    void add(ftn_queue& q, const std::string& name, const std::string& a, char kind, bool taken = false) {
        // A status entry is read from its file, which names the file to send.
        std::string path = kind == 's' ? put("st/" + name, name + " 1 1\n") : name;
        // An empty address text stands for an entry that belongs to no node.
        queue_add_file(&q, path, a.empty() ? no_address() : addr(a), 'f', 'd', kind, cfg);
        // The new entry is at the front, so this marks the one just added. It relies on the entry
        // having been accepted.
        q.front().taken = taken;
    }
    static ftn_address no_address() {
        ftn_address none;
        // A point of -1 is what marks the address as absent; the remaining fields keep their
        // defaults.
        none.point = -1;
        return none;
    }
    static strings paths(const ftn_queue& q) {
        strings out;
        for (const queue_entry& e : q) out.push_back(e.path);
        return out;
    }
};

TEST_F(outbound_queue, NewEntriesGoToTheHeadAppendedToTheTail) {
    ftn_queue q;
    add(q, "a", "2:1/1", 'm');
    add(q, "b", "2:1/1", 'm');
    queue_append(q, "c", addr("2:1/1"), 'f', 'd', 'm', cfg);
    // b was added after a and stands before it; only the appended c follows both.
    EXPECT_EQ(paths(q), (strings{"b", "a", "c"}));
    std::string long_path(400, 'p');
    queue_append(q, long_path, addr("2:1/1"), 'f', 'd', 0, cfg);
    // Paths are cut to 259 characters, the same limit that outbound names have.
    EXPECT_EQ(q.back().path.size(), 259u);
}

TEST_F(outbound_queue, SortOrder) {
    ftn_queue q;
    // Added in this order; each goes to the head.
    add(q, "flow", "2:1/1", 'l');
    // Among the entries of one remote the kinds decide: request, mail, flow file, plain file. They
    // are added in another order so that the sort has work to do.
    add(q, "mail", "2:1/1", 'm');
    add(q, "req", "2:1/1", 'r');
    add(q, "taken", "2:1/1", 'l', true);
    add(q, "plain", "2:1/1", 0);
    add(q, "other-status", "2:1/2", 's');
    add(q, "srif", "", 0);
    add(q, "stranger", "2:9/9", 'm');
    add(q, "stranger-flow", "2:9/8", 'l');
    add(q, "mail2", "2:1/1", 'm');
    // The position in this list is the rank of an address; entries for addresses outside it go
    // last.
    std::vector<ftn_address> remotes = {addr("2:1/1"), addr("2:1/2")};
    queue_sort(q, remotes, cfg);
    // Taken entries lead, then the one without an address, then both remotes in turn, then the
    // strangers. mail2 stays before mail because equal entries keep the order they had, and the
    // later one was nearer the head.
    EXPECT_EQ(paths(q), (strings{"taken", "srif", "req", "mail2", "mail", "flow", "plain", "other-status",
                                 "stranger", "stranger-flow"}));
    // Entries stay where they are in memory; the first next() is the first untaken.
    queue_entry* first = &*std::next(q.begin());
    // Sorting relinks entries without moving them, so a pointer obtained before a later sort still
    // refers to the same entry.
    EXPECT_EQ(queue_next(q), first);
    EXPECT_EQ(queue_next(q)->path, "req");
    queue_sort(q, remotes, cfg);
    // taken, srif and req are now all taken and keep that order, which puts req at index 2.
    EXPECT_EQ(paths(q)[2], "req");  // taken entries keep their relative order, first
    // A request is counted even after it was taken.
    EXPECT_EQ(queue_count_requests(q), 1);
}

TEST_F(outbound_queue, RemoteOrderDecidesBeforeKind) {
    ftn_queue q;
    add(q, "b-status", "2:1/2", 's');
    add(q, "a-flow", "2:1/1", 'l');
    add(q, "b-req", "2:1/2", 'r');
    add(q, "a-mail", "2:1/1", 'm');
    std::vector<ftn_address> remotes = {addr("2:1/1"), addr("2:1/2")};
    queue_sort(q, remotes, cfg);
    // The status entry and the request of the second remote wait behind even the flow file of the
    // first. Within one remote, status comes before request.
    EXPECT_EQ(paths(q), (strings{"a-mail", "a-flow", "b-status", "b-req"}));
}

TEST_F(outbound_queue, NextTakesEachEntryOnce) {
    ftn_queue q;
    add(q, "a", "2:1/1", 'm');
    add(q, "b", "2:1/1", 'm');
    EXPECT_EQ(queue_next(q)->path, "b");
    EXPECT_EQ(queue_next(q)->path, "a");
    EXPECT_EQ(queue_next(q), nullptr);
    queue_free(q);
    // Taking entries does not remove them, so it is queue_free() that empties the list.
    EXPECT_TRUE(q.empty());
}

// Entries that arrive while the queue is being taken, at the head, at the tail or by a
// new sort, are taken each once and in their turn; a copy takes what the original left.
TEST_F(outbound_queue, NextFindsEntriesAddedWhileTaking) {
    ftn_queue q;
    add(q, "a", "2:1/1", 'm');
    EXPECT_EQ(queue_next(q)->path, "a");
    // The end was reached once here; later additions must still be found, so the end cannot be a
    // lasting state.
    EXPECT_EQ(queue_next(q), nullptr);
    queue_append(q, "tail", addr("2:1/1"), 'f', 0, 0, cfg);
    add(q, "head", "2:1/1", 'm');
    // The search covers the head again, not just what follows the last entry taken.
    EXPECT_EQ(queue_next(q)->path, "head");
    EXPECT_EQ(queue_next(q)->path, "tail");
    EXPECT_EQ(queue_next(q), nullptr);

    add(q, "flow", "2:1/1", 'l');
    add(q, "mail", "2:1/1", 'm');
    std::vector<ftn_address> remotes{addr("2:1/1")};
    queue_sort(q, remotes, cfg);  // the taken ones first, then mail before flow
    // The copy is made while mail and flow are both untaken, and from here on each queue keeps its
    // own taken flags.
    ftn_queue copy = q;
    EXPECT_EQ(queue_next(q)->path, "mail");
    EXPECT_EQ(queue_next(copy)->path, "mail");
    ftn_queue moved = std::move(q);
    EXPECT_EQ(queue_next(moved)->path, "flow");
    EXPECT_EQ(queue_next(moved), nullptr);
    // A queue that was moved from hands out nothing, instead of following a position that now
    // belongs to the other queue.
    EXPECT_EQ(queue_next(q), nullptr);
    EXPECT_EQ(queue_next(copy)->path, "flow");
    // head, a and tail were already taken when the sort ran, so they lead in the order they had,
    // and mail and flow follow.
    EXPECT_EQ(paths(moved), (strings{"head", "a", "tail", "mail", "flow"}));
}

struct status_case {
    const char* content;
    const char* message;  // empty: accepted
};

// Each row is the text of one .stc file, which holds a path, a size and a time on its first line.
class status_files : public outbound_queue, public testing::WithParamInterface<status_case> {};

TEST_P(status_files, AcceptedOrRefused) {
    std::string path = put("outbound/139c0002.stc", GetParam().content);
    ftn_queue q;
    log_capture log;
    queue_add_file(&q, path, addr("2:5020/2"), 'h', 0, 's', cfg);
    std::string text = log.text();
    // A refused line leaves no entry behind, only the message in the log.
    if (*GetParam().message) {
        EXPECT_TRUE(q.empty());
        EXPECT_NE(text.find(GetParam().message), std::string::npos) << text;
    } else {
        ASSERT_EQ(q.size(), 1u);
        // The entry names the file from the line, not the .stc file that was passed in.
        EXPECT_EQ(q.front().path, "/in/file.zip");
        // This is 2^64 - 1, the largest unsigned 64-bit value; a signed or narrower parse would
        // spoil it.
        EXPECT_EQ(q.front().size, 18446744073709551615ull);
        EXPECT_EQ(q.front().time, 1700000000);
        EXPECT_EQ(q.front().kind, 's');
    }
}

// Trailing blanks and a carriage return are tolerated, a leading space is not. The line with the
// time missing appears twice because its refusal logs two messages, and each row looks for one.
INSTANTIATE_TEST_SUITE_P(
    Lines, status_files,
    testing::Values(status_case{"/in/file.zip 18446744073709551615 1700000000\n", ""},
                    status_case{"/in/file.zip 18446744073709551615 1700000000  \r\n", ""},
                    status_case{"/in/file.zip 100\n", "Incorrect status, ignored"},
                    status_case{"/in/file.zip 100\n", "Status: cannot parse args"},
                    status_case{" /in/file.zip 100 1\n", "Incorrect status (space first), ignored"},
                    status_case{"", "Incorrect status (can't fgets), ignored"}));

TEST_F(outbound_queue, VanishedStatusFile) {
    ftn_queue q;
    log_capture log;
    queue_add_file(&q, tree.path("gone.stc"), addr("2:5020/2"), 'h', 0, 's', cfg);
    // The file can go away between the scan and the reading, so this is logged and the item
    // skipped.
    EXPECT_TRUE(q.empty());
    EXPECT_NE(log.text().find("Can't open " + tree.path("gone.stc") + ": "), std::string::npos);
}

TEST_F(outbound_queue, SizesCountFlowFileContents) {
    std::string a = tree.write("files/a", std::string(1000, 'a'));
    std::string b = tree.write("files/b", std::string(20, 'b'));
    std::string c = tree.write("files/c", std::string(3, 'c'));
    struct utimbuf t = {1600000000, 1600000000};
    ::utime(b.c_str(), &t);
    // a becomes older than b, while c keeps the present time. The flow entry's time can then show
    // which of the files it came from.
    t.modtime = 1500000000;
    ::utime(a.c_str(), &t);
    // Lines starting with # or ^ count, with the carriage return stripped: 1000 + 20. The ~ and $
    // lines both name c and add nothing, nor do the missing file and the blank line.
    std::string flow = put("outbound/139c0002.flo", "#" + a + "\n^" + b + "\r\n~" + c + "\n$" + c +
                                                        "\n" + tree.path("files/missing") + "\n\n");
    std::string mail = put("outbound/139c0002.out", std::string(300, 'm'));
    std::string req = put("outbound/139c0002.req", "x\n");
    ftn_queue q;
    queue_add_file(&q, flow, addr("2:5020/2"), 'f', 'd', 'l', cfg);
    queue_add_file(&q, mail, addr("2:5020/2"), 'o', 'd', 'm', cfg);
    queue_add_file(&q, req, addr("2:5020/2"), 'h', 's', 'r', cfg);
    // A file that is not there adds nothing to either total.
    queue_add_file(&q, tree.path("missing.out"), addr("2:5020/2"), 'o', 'd', 'm', cfg);
    queue_append(q, c, addr("2:5020/2"), 'f', 'd', 0, cfg);
    queue_totals totals = queue_sizes(q);
    EXPECT_EQ(totals.netmail, 300u);
    // The flow file stands for the 1020 bytes it lists, not for its own length; the request adds 2
    // and the appended file 3.
    EXPECT_EQ(totals.files, 1020u + 2u + 3u);
    const queue_entry& f = *std::find_if(q.begin(), q.end(), [](const queue_entry& e) { return e.kind == 'l'; });
    EXPECT_EQ(f.kind, 'l');
    EXPECT_EQ(f.size, 1020u);
    // This is the time of b, later than that of a. The newer c was not counted, so its time does
    // not show.
    EXPECT_EQ(f.time, 1600000000);
    // Known sizes are not counted again from the files.
    tree.write("files/a", "");
    totals = queue_sizes(q);
    // File a is empty now, yet the total stays at 1025, because the sizes found by the first call
    // are kept in the entries.
    EXPECT_EQ(totals.files, 1025u);
}

TEST_F(outbound_queue, MarksKeepTheBestFlavour) {
    node("2:5020/2");
    ftn_address a = addr("2:5020/2");
    queue_add_file(mark_mode, "x", a, 'h', 'd', 'l', cfg);
    queue_add_file(mark_mode, "x", a, 'c', 'd', 'm', cfg);
    queue_add_file(mark_mode, "x", a, 'C', 'd', 'l', cfg);
    queue_add_file(mark_mode, "x", a, 'd', 'd', 'l', cfg);
    queue_add_file(mark_mode, "x", a, 'o', 'd', 'm', cfg);
    node_record* n = node_with_defnode(a, cfg);
    // Mail and files are marked apart. Mail saw c and o and keeps c; files saw h, C and d and keep
    // C. A weaker flavour that comes later changes nothing.
    EXPECT_EQ(n->mail_flavour, 'c');
    EXPECT_EQ(n->files_flavour, 'C');
    queue_add_file(mark_mode, "x", addr("2:5020/77"), 'c', 'd', 'm', cfg);  // unknown: nothing
    EXPECT_EQ(node_with_defnode(addr("2:5020/77"), cfg), nullptr);
}

TEST_F(outbound_queue, FlavourOrder) {
    // Zero means no flavour and loses to everything, even to h.
    EXPECT_EQ(better_flavour(0, 'h'), 'h');
    // A capital letter beats its own small letter, and the order of the arguments must not matter,
    // as the o and f pair shows.
    EXPECT_EQ(better_flavour('i', 'I'), 'I');
    EXPECT_EQ(better_flavour('c', 'C'), 'C');
    EXPECT_EQ(better_flavour('o', 'f'), 'o');
    EXPECT_EQ(better_flavour('f', 'o'), 'o');
    EXPECT_EQ(better_flavour('d', 'd'), 'd');
    EXPECT_EQ(better_flavour('h', 0), 'h');
    // A lower rank is the better flavour.
    EXPECT_LT(flavour_rank('H'), flavour_rank('h'));
    EXPECT_LT(flavour_rank('h'), flavour_rank(0));
}

TEST_F(outbound_queue, SharesPassMarksToMembers) {
    node("2:5020/10");  // shared
    node("2:5020/11");
    node("2:5020/12");
    node("2:5020/13");
    cfg.shares.push_back({addr("2:5020/10"), {addr("2:5020/11"), addr("2:5020/12")}});
    // 10 leads to 12 and 12 leads back to 10, so passing marks on has to stop at members already
    // reached or it would never end. Node 13 is reached only through 12.
    cfg.shares.push_back({addr("2:5020/12"), {addr("2:5020/13"), addr("2:5020/10")}});  // a cycle
    queue_add_file(mark_mode, "x", addr("2:5020/10"), 'c', 'd', 'm', cfg);
    for (const char* a : {"2:5020/10", "2:5020/11", "2:5020/12", "2:5020/13"})
        EXPECT_EQ(node_with_defnode(addr(a), cfg)->mail_flavour, 'c') << a;
    // In queue mode only the item itself is queued.
    ftn_queue q;
    queue_add_file(&q, "x", addr("2:5020/10"), 'c', 'd', 'm', cfg);
    // Queueing the item for the members too would send the same file more than once.
    EXPECT_EQ(q.size(), 1u);
}

TEST_F(outbound_queue, NextNodeToCall) {
    node_record* a = node("2:5020/2");
    node_record* b = node("2:5020/3");
    node_record* never = node("2:5020/4", "-");
    node_record* held = node("2:5020/5");
    node_record* hold_only = node("2:5020/6");
    a->files_flavour = 'd';
    b->mail_flavour = 'd';
    never->mail_flavour = 'I';
    held->mail_flavour = 'I';
    held->hold_until = static_cast<int32_t>(time(nullptr) + 100);
    // Files of hold flavour wait to be picked up, so they are no reason to call.
    hold_only->files_flavour = 'h';
    hold_only->mail_flavour = 0;
    EXPECT_EQ(next_node_to_call(cfg, false), a);  // a tie: the first in the table
    EXPECT_EQ(next_node_to_call(cfg, false), a);  // not taken: still there
    // With true the node is also claimed: busy becomes c, and the next call passes over it.
    EXPECT_EQ(next_node_to_call(cfg, true), a);
    EXPECT_EQ(a->busy, 'c');
    EXPECT_EQ(next_node_to_call(cfg, true), b);
    // The three nodes left have mail or files, but each has its own reason not to be called.
    EXPECT_EQ(next_node_to_call(cfg, true), nullptr);
}

TEST_F(outbound_queue, PrintQueueShowsHoldAndFlags) {
    node_record* a = node("2:5020/2");
    node_record* b = node("2:5020/3.1");
    // This node has no mail, hold or flag, so it must not appear in the output.
    node("2:5020/4");
    a->mail_flavour = 'c';
    a->hold_until = 1000000000;
    a->busy = 'b';
    b->busy = 'c';
    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    print_queue(out, cfg);
    // Closing the stream flushes it, and only then are text and size final. The buffer is
    // allocated by the stream and has to be freed here.
    std::fclose(out);
    char when[64];
    std::time_t t = 1000000000;
    // The hold time is printed in local time, so the expected text is built the same way and holds
    // in any time zone.
    std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", std::localtime(&t));
    // The two letters are the mail flavour and the files flavour, with - for none. Busy b prints
    // as busy and c as call.
    EXPECT_EQ(std::string(text, size), std::string("$ c- 2:5020/2@fidonet (hold until ") + when +
                                           ")\tbusy\n  -- 2:5020/3.1@fidonet\tcall\n");
    std::free(text);
}

}  // namespace
}  // namespace vornd::test
