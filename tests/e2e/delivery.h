// Files queued in one node's outbound for another, and the check that each arrived
// exactly once and intact in the receiving node's inbounds. Header-only.
#pragma once
#include <map>

#include "vornp_client.h"

namespace vornd::e2e {

struct delivery_count {
    int expected = 0;
    int arrived = 0;     // found once, byte-identical
    int lost = 0;
    int duplicates = 0;  // a second copy, or a file nobody sent
    int corrupt = 0;
};

class delivery {
public:
    // Queues `count` files of about `size` bytes in `from`'s outbound for the node
    // whose flow file is out/`flow_name` (e.g. "139c0002.flo"), each to be deleted
    // once sent.
    void queue(node& from, const std::string& flow_name, const std::string& prefix, int count,
               size_t size) {
        std::string lines;
        for (int i = 0; i < count; ++i) {
            std::string name = prefix + std::to_string(i) + ".dat";
            std::string bytes = file_content(static_cast<int>(expected_.size()), i, size + 1013 * i);
            std::string path = from.path("files/" + name);
            spit(path, bytes);
            expected_[name] = bytes;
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
        for (node* n : nodes)
            for (const char* dir : {"in", "in-insecure"})
                for (auto& [name, bytes] : files_under(n->path(dir))) {
                    auto it = expected_.find(name);
                    if (it == expected_.end() || ++seen[name] > 1) ++c.duplicates;
                    else if (bytes != it->second) ++c.corrupt;
                    else ++c.arrived;
                }
        c.lost = c.expected - c.arrived - c.corrupt;
        return c;
    }

    bool complete(const std::vector<node*>& nodes) const {
        return count(nodes).arrived == static_cast<int>(expected_.size());
    }
    size_t size() const { return expected_.size(); }

private:
    std::map<std::string, std::string> expected_;
};

}  // namespace vornd::e2e
