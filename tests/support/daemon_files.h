// SPDX-License-Identifier: GPL-2.0-or-later
// Helpers for the file-exchange tests and the transfer benchmark: file contents that
// are easy to tell apart, a check sum, mail packets, outbound and file-box paths,
// directory listings, free space, and the clean-up an operator does after a daemon
// was killed (its stale busy flags). Header-only and free of the test framework.
#pragma once
#include <sys/statvfs.h>
#include <zlib.h>

#include <cstdint>
#include <map>
#include <random>

#include "support/daemon_fixture.h"
#include "support/random_bytes.h"

namespace vornd::e2e {

using test::random_bytes;

// CRC-32 and size of some bytes, as "crc32/size" for readable failures.
inline std::string checksum(const std::string& bytes)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    size_t done = 0;
    while (done < bytes.size()) {
        uInt n = static_cast<uInt>(std::min<size_t>(bytes.size() - done, 1u << 30));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + done), n);
        done += n;
    }
    char text[48];
    std::snprintf(text, sizeof text, "%08lx/%zu", static_cast<unsigned long>(crc), bytes.size());
    return text;
}

inline std::string checksum_of_file(const std::string& path) { return checksum(slurp(path)); }

// A mail packet: a 58-byte type-2 header from `from` to `to` (zone, net, node), a body
// of `body_size` bytes and the closing two zero bytes.
inline std::string mail_packet(const int from[3], const int to[3], size_t body_size, unsigned seed)
{
    std::string p(58, '\0');
    auto put16 = [&](size_t at, int v) {
        p[at] = static_cast<char>(v & 0xFF);
        p[at + 1] = static_cast<char>((v >> 8) & 0xFF);
    };
    put16(0, from[2]);
    put16(2, to[2]);
    put16(4, 2024);
    put16(18, 2);
    put16(20, from[1]);
    put16(22, to[1]);
    put16(34, from[0]);
    put16(36, to[0]);
    put16(46, from[0]);
    put16(48, to[0]);
    p += random_bytes(body_size, seed);
    p += std::string(2, '\0');
    return p;
}

// Outbound file of node 2:5020/N in the default zone: "out/139cNNNN.<ext>".
inline std::string outbound_file(int node_number, const std::string& ext)
{
    char name[40];
    std::snprintf(name, sizeof name, "out/139c%04x.%s", node_number, ext.c_str());
    return name;
}

// The dotted file-box directory of 2:5020/N under a `filebox` root.
inline std::string filebox_dir(const std::string& root, int node_number)
{
    return root + "/2.5020." + std::to_string(node_number) + ".0";
}

// Regular files directly in `dir`: name -> content.
inline std::map<std::string, std::string> files_in(const std::string& dir)
{
    std::map<std::string, std::string> found;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.is_regular_file()) found[e.path().filename().string()] = slurp(e.path().string());
    return found;
}

// The names in `files` whose content has the check sum of `bytes`.
inline std::vector<std::string> names_with_content(const std::map<std::string, std::string>& files,
                                                   const std::string& bytes)
{
    std::vector<std::string> names;
    std::string want = checksum(bytes);
    for (auto& [name, content] : files)
        if (checksum(content) == want) names.push_back(name);
    return names;
}

inline bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

inline uint64_t file_size_or_zero(const std::string& path)
{
    std::error_code ec;
    auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : n;
}

// Total size of the partial data files (".dt") in `dir`.
inline uint64_t partial_bytes(const std::string& dir)
{
    uint64_t total = 0;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".dt") == 0)
            total += file_size_or_zero(e.path().string());
    }
    return total;
}

// Kilobytes free for an unprivileged writer on the file system of `path`.
inline uint64_t free_kib(const std::string& path)
{
    struct statvfs st{};
    if (::statvfs(path.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize / 1024;
}

inline time_t mtime_of(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// Gives a file a fixed modification time, so that offers are stable across sessions.
inline void set_mtime(const std::string& path, time_t t)
{
    timespec times[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// After SIGKILL a daemon leaves its busy and call flags behind; the operator removes
// them before starting it again.
inline void remove_stale_flags(const node& n)
{
    for (const char* ext : {".bsy", ".csy"})
        for (const std::string& p : n.outbound_files(ext)) std::filesystem::remove(p);
}

// The session summary lines the tests wait for.
inline std::string done_to(const node& peer) { return "done (to " + peer.address() + ", OK"; }
inline std::string done_from(const node& peer) { return "done (from " + peer.address() + ", OK"; }

}  // namespace vornd::e2e
