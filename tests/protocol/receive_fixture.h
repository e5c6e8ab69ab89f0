// SPDX-License-Identifier: GPL-2.0-or-later
// A session ready to receive files: a temporary tree with an inbound, a temporary
// inbound and the domain fidonet, a configuration, and a real session_state over a
// local socket pair, logged in (secure) with 2:5020/9 accepted and 2:5020/8 found busy.
// Helpers offer files, feed data frames, write partial pairs and read back what the
// session queued.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/clock.h"
#include "host/files.h"
#include "inbound/partial_headers.h"
#include "config/config_set.h"
#include "support/loopback.h"
#include "protocol/frames.h"
#include "protocol/handlers.h"
#include "protocol/session.h"
#include "support/queued_messages.h"
#include "support/session_pair.h"
#include "support/temp_tree.h"
#include "protocol/receiver.h"

namespace vornd::test {

// The plain files of a directory, sorted.
inline std::vector<std::string> files_in(const std::string& dir)
{
    std::vector<std::string> names;
    dir_reader r(dir);
    dir_reader::entry e;
    while (r.next(e))
        if (!e.is_directory) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
}

inline std::vector<std::string> with_extension(const std::string& dir, const std::string& ext)
{
    std::vector<std::string> out;
    for (const auto& n : files_in(dir))
        if (n.size() > ext.size() && n.compare(n.size() - ext.size(), ext.size(), ext) == 0)
            out.push_back(n);
    return out;
}

inline void set_mtime(const std::string& path, std::time_t when)
{
    utimbuf times{when, when};
    ::utime(path.c_str(), &times);
}

class receive_test : public session_pair_test {
protected:
    static constexpr int32_t T = 1700000000;  // an even file time

    receive_test()
    {
        cfg.inbound = tree.mkdir("in");
        cfg.inbound_nonsecure = tree.mkdir("in-ns");
        tree.mkdir("tmp");
        start_session();
        s.inbound = cfg.inbound;
        s.remote_addresses = {addr("2:5020/9"), addr("2:5020/8")};
        s.accepted_count = 1;
        s.busy_count = 1;
    }

    // Where partial pairs go: the temporary inbound when one is set.
    std::string partial_dir() const { return cfg.temp_inbound.empty() ? s.inbound : cfg.temp_inbound; }

    int offer(const std::string& name, uint64_t size, int64_t time = T, const std::string& offset = "0",
              const std::string& extras = "")
    {
        std::string text = name + " " + std::to_string(size) + " " + std::to_string(time) + " " + offset;
        if (!extras.empty()) text += " " + extras;
        return peer_says(M_FILE, text);
    }

    int data(const std::string& bytes)
    {
        std::vector<unsigned char> copy(bytes.begin(), bytes.end());
        return receive_data_frame(s, copy.data(), copy.size(), cfg);
    }

    // A partial pair as an earlier session left it; gives the ".hr" path.
    std::string write_partial(const std::string& base, const std::string& header_line,
                              const std::string& bytes, bool with_data = true)
    {
        std::string dir = partial_dir();
        std::string hr = dir + "/" + base + ".hr";
        tree.write(hr.substr(tree.root().size() + 1), header_line);
        if (with_data) tree.write((dir + "/" + base + ".dt").substr(tree.root().size() + 1), bytes);
        // Written as another program would: the daemon sees it at its next listing of
        // the directory from disk, which is made due here rather than waited for.
        forget_partial_headers(dir);
        return hr;
    }

    static std::string header(const std::string& name, uint64_t size, int64_t time,
                              const std::string& address)
    {
        return name + " " + std::to_string(size) + " " + std::to_string(time) + " " + address + "\n";
    }
};

}  // namespace vornd::test
