// SPDX-License-Identifier: GPL-2.0-or-later
// Files queued in one node's outbound for another, and the check that each arrived
// exactly once and intact in the receiving node's inbounds. Header-only.
#pragma once
#include <map>

#include "support/vornp_client.h"

namespace vornd::e2e {

struct delivery_count {
    int expected = 0;
    int arrived = 0;     // found once, byte-identical
    int waiting = 0;     // not arrived, still in the sender's spool
    int lost = 0;        // neither arrived nor in the sender's spool
    int duplicates = 0;  // a second copy, or a file nobody sent
    int corrupt = 0;
};

class delivery {
public:
    // Queues `count` files of `size` to `size` + 40 KB in `from`'s outbound for the
    // node whose flow file is out/`flow_name` (e.g. "139c0002.flo"), each to be deleted
    // once sent. The files are numbered from `first` on.
    void queue(node& from, const std::string& flow_name, const std::string& prefix, int count,
               size_t size, int first = 0) {
        std::string lines;
        for (int i = first; i < first + count; ++i) {
            std::string name = prefix + std::to_string(i) + ".dat";
            std::string bytes = file_content(static_cast<int>(expected_.size()), i, size + 1013 * (i % 40));
            std::string path = from.path("files/" + name);
            spit(path, bytes);
            expected_[name] = bytes;
            spool_[name] = path;
            lines += "^" + path + "\n";
        }
        std::string flow = from.path("out/" + flow_name);
        // A running daemon may be rewriting or removing the flow file: change it only
        // while holding the node's busy flag, as any outside program must.
        std::string flag = flow.substr(0, flow.size() - 4) + ".bsy";
        int fd = -1;
        wait_until([&] {
            fd = ::open(flag.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            return fd >= 0;
        }, std::chrono::seconds(30));
        spit(flow, slurp(flow) + lines);
        if (fd >= 0) {
            ::close(fd);
            ::unlink(flag.c_str());
        }
    }

    // The files of this delivery found in the inbounds of `nodes`.
    delivery_count count(const std::vector<node*>& nodes) const {
        delivery_count c;
        c.expected = static_cast<int>(expected_.size());
        std::map<std::string, int> seen;
        std::error_code ec;
        for (node* n : nodes)
            for (const char* dir : {"in", "in-insecure"})
                for (auto& e : std::filesystem::recursive_directory_iterator(n->path(dir), ec)) {
                    if (!e.is_regular_file(ec)) continue;
                    std::string name = e.path().filename().string();
                    auto it = expected_.find(name);
                    if (it == expected_.end() || ++seen[name] > 1) ++c.duplicates;
                    else if (!intact(e.path().string(), it->second)) ++c.corrupt;
                    else ++c.arrived;
                }
        for (const auto& [name, path] : spool_)
            if (!seen.count(name) && std::filesystem::exists(path)) ++c.waiting;
        c.lost = c.expected - c.arrived - c.corrupt - c.waiting;
        return c;
    }

    // Waits until `nodes` hold every file, for as long as the work moves: files arrive,
    // leave the sender's spool, or the partials in the temporary inbounds grow, or
    // `more_signs` changes (a count of connections, say). Gives up only after `still`
    // without any of them changing.
    bool wait_while_moving(const std::vector<node*>& nodes, std::chrono::milliseconds still,
                           const std::function<long()>& more_signs = {}) const {
        auto signs = [&] {
            delivery_count c = count(nodes);
            uintmax_t partial = 0;
            std::error_code ec;
            for (node* n : nodes)
                for (auto& e : std::filesystem::recursive_directory_iterator(n->path("tmp"), ec))
                    if (e.is_regular_file(ec)) partial += e.file_size(ec);
            return std::vector<long>{c.arrived, c.waiting, c.duplicates, static_cast<long>(partial),
                                     more_signs ? more_signs() : 0};
        };
        std::vector<long> last = signs();
        auto moved_at = steady::now();
        for (;;) {
            if (complete(nodes)) return true;
            if (steady::now() - moved_at > still) return false;
            std::this_thread::sleep_for(200ms);
            std::vector<long> now = signs();
            if (now != last) {
                last = std::move(now);
                moved_at = steady::now();
            }
        }
    }

    bool complete(const std::vector<node*>& nodes) const {
        return count(nodes).arrived == static_cast<int>(expected_.size());
    }
    size_t size() const { return expected_.size(); }

private:
    // Whether the file at `path` holds `bytes`. A file found whole once is not read
    // again while its size and time stay the same.
    bool intact(const std::string& path, const std::string& bytes) const {
        std::error_code ec;
        auto size = std::filesystem::file_size(path, ec);
        auto time = std::filesystem::last_write_time(path, ec);
        if (ec || size != bytes.size()) return false;
        auto known = checked_.find(path);
        if (known != checked_.end() && known->second == time) return true;
        if (slurp(path) != bytes) return false;
        checked_[path] = time;
        return true;
    }

    std::map<std::string, std::string> expected_;
    mutable std::map<std::string, std::filesystem::file_time_type> checked_;
    std::map<std::string, std::string> spool_;  // name: its path in the sender's spool
};

}  // namespace vornd::e2e
