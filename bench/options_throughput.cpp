// SPDX-License-Identifier: GPL-2.0-or-later
// Throughput of one large compressible file (1 GiB, or $VORND_BENCH_BYTES) between two
// daemons: plain, in CRYPT mode after a CRAM-MD5 login, and BZ2; GZ from a daemon to a
// raw peer that announces only GZ (BZ2 is chosen whenever both can be). Beside them,
// `bzip2 -1` and a zlib deflate at the default level of the same file on this machine;
// the compressed sessions and their compressors run twice, and their marks compare the
// better run of each.
#include <zlib.h>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "protocol/crypt.h"
#include "support/daemon_fixture.h"

namespace {

using namespace vornd::e2e;

double since(steady::time_point t)
{
    return std::chrono::duration<double>(steady::now() - t).count();
}

void report(const char* what, uint64_t bytes, double seconds)
{
    std::printf("%-28s %8.2f s  %9.1f MiB/s\n", what, seconds,
                static_cast<double>(bytes) / 1048576.0 / seconds);
    std::fflush(stdout);
}

// Text-like bytes, about 4:1 compressible.
void make_file(const std::string& path, uint64_t size)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::mt19937 rng(42);
    static const char* const words[] = {"AREA ", "netmail ", "Origin ", "SEEN-BY: ",
                                        "5020/1 ", "PATH: ", "\r", "tearline "};
    std::string chunk;
    for (uint64_t written = 0; written < size;) {
        chunk.clear();
        while (chunk.size() < (1u << 20)) {
            chunk += words[rng() % 8];
            if (rng() % 6 == 0) chunk += std::to_string(rng() % 1000000);
        }
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - written));
        std::fwrite(chunk.data(), 1, n, f);
        written += n;
    }
    std::fclose(f);
}

// a sends the file to b; seconds from a's start to b's end of the session. `switches`
// go to both daemons.
double daemon_transfer(const std::string& file, const std::string& password, const char* zallow,
                       const std::vector<std::string>& switches = {})
{
    node a("2:5020/1@fidonet", "A"), b("2:5020/2@fidonet", "B");
    for (node* n : {&a, &b}) n->add_extra(std::string("loglevel 2\ntimeout 120\n") + zallow);
    a.know(b, password);
    b.know(a, password);
    spit(a.path("out/139c0002.flo"), file + "\n");
    std::vector<std::string> listen{"-s"}, call{"-p", "-P", b.address()};
    listen.insert(listen.end(), switches.begin(), switches.end());
    call.insert(call.end(), switches.begin(), switches.end());
    if (!b.start_listening(listen)) return -1;
    auto t = steady::now();
    if (!a.start(call)) return -1;
    a.wait_exit(3600s);
    bool ok = b.wait_log("done (from ", 60s);
    double s = since(t);
    b.stop(SIGTERM);
    if (!ok || !a.log_has("S/R: 1/0")) {
        std::printf("  (transfer failed)\n%s\n", a.log().c_str());
        return -1;
    }
    return s;
}

// The daemon sends the file to a raw peer that announced only GZ; seconds until the
// stream, inflated as it arrives, is complete.
double gz_to_raw_peer(const std::string& file, uint64_t size)
{
    node d("2:5020/2@fidonet", "D");
    d.add_extra("loglevel 2\ntimeout 120\nzallow *\n");
    d.add_extra("node 2:5020/1@fidonet - -\n");
    spit(d.path("out/139c0001.flo"), file + "\n");
    if (!d.start_listening({"-s"})) return -1;
    raw_peer peer;
    auto t = steady::now();
    if (!peer.connect(d.port())) return -1;
    peer.send_message(M_NUL, "SYS bench");
    peer.send_message(M_ADR, "2:5020/1@fidonet");
    peer.send_message(M_NUL, "OPT NDA EXTCMD GZ");
    peer.send_message(M_PWD, "-");
    frame f;
    std::string offer;
    uint64_t compressed = 0;
    bool gz = false, ended = false;
    z_stream z{};
    inflateInit(&z);
    std::vector<unsigned char> scratch(1 << 16);
    while (!ended && peer.read_frame(f, 120s)) {
        if (!f.command) {
            compressed += f.data.size();
            z.next_in = reinterpret_cast<Bytef*>(f.data.data());
            z.avail_in = static_cast<uInt>(f.data.size());
            do {
                z.next_out = scratch.data();
                z.avail_out = static_cast<uInt>(scratch.size());
                int rc = inflate(&z, Z_NO_FLUSH);
                if (rc == Z_STREAM_END) ended = true;
                else if (rc != Z_OK) break;
            } while (!ended && (z.avail_in > 0 || z.avail_out == 0));
        } else if (f.type == M_FILE) {
            offer = f.data;
            gz = offer.find(" GZ") != std::string::npos;
        } else if (f.type == M_EOB) {
            break;
        }
    }
    double s = since(t);
    inflateEnd(&z);
    std::istringstream w(offer);
    std::string name, sz, time;
    w >> name >> sz >> time;
    peer.send_message(M_GOT, name + " " + sz + " " + time);
    peer.send_message(M_EOB, "");
    d.wait_log("done (from ", 30s);
    d.stop(SIGTERM);
    if (!gz || !ended || z.total_out != size) return -1;
    std::printf("  GZ stream: %.1f%% of the file\n",
                static_cast<double>(compressed) * 100.0 / static_cast<double>(size));
    return s;
}

double zlib_deflate(const std::string& file)
{
    std::FILE* in = std::fopen(file.c_str(), "rb");
    z_stream z{};
    deflateInit(&z, Z_DEFAULT_COMPRESSION);
    std::vector<unsigned char> buf(1 << 16), out(1 << 16);
    auto t = steady::now();
    for (;;) {
        size_t n = std::fread(buf.data(), 1, buf.size(), in);
        int flush = n < buf.size() ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = buf.data();
        z.avail_in = static_cast<uInt>(n);
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, flush);
        } while (z.avail_out == 0);
        if (flush == Z_FINISH) break;
    }
    double s = since(t);
    deflateEnd(&z);
    std::fclose(in);
    return s;
}

// The processor's time-stamp counter; 0 where there is none.
uint64_t tsc_now()
{
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return 0;
#endif
}

double tsc_cycles = 0;  // of the last cipher_alone run

// The decipher as the cipher's formula reads, byte after byte (the stream byte from key2,
// then the key update by the plain byte): the baseline of the project's own loop.
void decipher_by_formula(vornd::crypt_keys& keys, unsigned char* data, size_t len)
{
    const z_crc_t* table = get_crc_table();
    uint32_t key0 = keys.key0, key1 = keys.key1, key2 = keys.key2;
    for (size_t i = 0; i < len; ++i) {
        const uint32_t t = (key2 & 0xFFFF) | 2;
        const unsigned char plain = static_cast<unsigned char>(data[i] ^ ((t * (t ^ 1)) >> 8));
        data[i] = plain;
        key0 = (key0 >> 8) ^ static_cast<uint32_t>(table[(key0 ^ plain) & 0xFF]);
        key1 = (key1 + (key0 & 0xFF)) * 134775813u + 1u;
        key2 = (key2 >> 8) ^ static_cast<uint32_t>(table[(key2 ^ (key1 >> 24)) & 0xFF]);
    }
    keys.key0 = key0;
    keys.key1 = key1;
    keys.key2 = key2;
}

enum class cipher_loop { encipher, decipher, decipher_formula };

// Seconds the cipher alone takes, on one core, to encipher (or decipher) the file's
// bytes in memory, in frames of 32767 bytes as a session cuts them.
double cipher_alone(const std::string& file, cipher_loop loop)
{
    std::string data = slurp(file);
    auto* bytes = reinterpret_cast<unsigned char*>(data.data());
    vornd::crypt_keys out, in;
    vornd::crypt_key_session(out, in, "secret", true);
    constexpr size_t frame = 32767;
    auto t = steady::now();
    const uint64_t ticks = tsc_now();
    for (size_t at = 0; at < data.size(); at += frame) {
        size_t n = std::min(frame, data.size() - at);
        if (loop == cipher_loop::encipher)
            vornd::crypt_encipher(out, bytes + at, n);
        else if (loop == cipher_loop::decipher)
            vornd::crypt_decipher(in, bytes + at, n);
        else
            decipher_by_formula(in, bytes + at, n);
    }
    tsc_cycles = static_cast<double>(tsc_now() - ticks);
    double s = since(t);
    if (data[data.size() / 2] == 0x7F) std::printf(" ");  // keeps the loop's result alive
    return s;
}

constexpr int compressed_runs = 2;

// Keeps in `best` the shorter of the two timings; a failed run (0 or less) counts not.
void keep_better(double& best, double seconds)
{
    if (seconds > 0 && (best <= 0 || seconds < best)) best = seconds;
}

double mib_per_s(uint64_t bytes, double seconds)
{
    return static_cast<double>(bytes) / 1048576.0 / seconds;
}

// "what: X MiB/s against base Y MiB/s: ratio R (mark M)"
void mark_line(const char* what, uint64_t bytes, double seconds, const char* base,
               double base_seconds, double mark)
{
    if (seconds <= 0 || base_seconds <= 0) return;
    double ratio = base_seconds / seconds;
    std::printf("%s %.1f MiB/s against %s %.1f MiB/s: ratio %.2f (mark %.2f)%s\n", what,
                mib_per_s(bytes, seconds), base, mib_per_s(bytes, base_seconds), ratio, mark,
                ratio >= mark ? "" : " BELOW MARK");
    std::fflush(stdout);
}

}  // namespace

int main()
{
    const char* env = std::getenv("VORND_BENCH_BYTES");
    uint64_t size = env && *env ? std::strtoull(env, nullptr, 10) : (uint64_t(1) << 30);
    scratch_dir dir;
    std::string file = dir.root() + "/big.txt";
    make_file(file, size);
    std::printf("file: %llu bytes of compressible text\n", static_cast<unsigned long long>(size));

    const double plain = daemon_transfer(file, "-", "");
    if (plain > 0) report("plain", size, plain);
    // Twice: the mark takes the better run, as for the loops it is set against.
    double crypt = -1;
    for (int run = 0; run < 2; ++run) {
        const double session = daemon_transfer(file, "secret", "");
        if (session > 0) report("CRYPT (CRAM-MD5)", size, session);
        keep_better(crypt, session);
    }
    const double no_crypt = daemon_transfer(file, "secret", "", {"-r"});
    if (no_crypt > 0) report("CRAM-MD5 with -r (no CRYPT)", size, no_crypt);
    const double encipher = cipher_alone(file, cipher_loop::encipher);
    report("cipher alone, encipher", size, encipher);
    // The project's decipher loop and the formula's, one after the other on the same
    // core, twice; the mark takes the better run of each.
    double decipher = -1, formula = -1;
    double decipher_cycles = 0;
    for (int run = 0; run < 2; ++run) {
        const double loop = cipher_alone(file, cipher_loop::decipher);
        report("cipher alone, decipher", size, loop);
        if (decipher <= 0 || loop < decipher) decipher_cycles = tsc_cycles;
        keep_better(decipher, loop);
        const double plain_formula = cipher_alone(file, cipher_loop::decipher_formula);
        report("decipher by the plain formula", size, plain_formula);
        keep_better(formula, plain_formula);
    }
    if (decipher_cycles > 0)
        std::printf("  decipher: %.1f cycles per byte of the time-stamp counter (%.2f GHz)\n",
                    decipher_cycles / static_cast<double>(size), decipher_cycles / decipher / 1e9);

    // Each compressor alone runs right after its session, and the pair runs twice: the
    // marks take the better run of each side, so that a change in the load of a shared
    // machine weighs as little as it can. The parameters are the session's: block size 1
    // and the default work factor for BZ2, the default level, window and memory level for
    // GZ (`zlevel` 0).
    // $VORND_BENCH_CRYPT_ONLY: the plain and CRYPT sessions and the cipher loops alone.
    const int runs = std::getenv("VORND_BENCH_CRYPT_ONLY") ? 0 : compressed_runs;
    double bz2 = -1, bzip2_tool = -1, gz = -1, deflate = -1;
    for (int run = 0; run < runs; ++run) {
        const double session = daemon_transfer(file, "-", "zallow *\n");
        if (session > 0) report("BZ2", size, session);
        keep_better(bz2, session);
        auto t = steady::now();
        if (std::system(("bzip2 -1 -c " + file + " > /dev/null").c_str()) == 0) {
            const double tool = since(t);
            report("bzip2 -1 (tool)", size, tool);
            keep_better(bzip2_tool, tool);
        }
    }
    for (int run = 0; run < runs; ++run) {
        const double session = gz_to_raw_peer(file, size);
        if (session > 0) report("GZ (to a raw peer)", size, session);
        keep_better(gz, session);
        const double alone = zlib_deflate(file);
        report("zlib deflate, default level", size, alone);
        keep_better(deflate, alone);
    }

    // The two sides of a session run on two cores, one enciphering, one deciphering:
    // the slower of the two directions bounds the session.
    mark_line("CRYPT session", size, crypt, "the cipher alone (slower direction)",
              std::max(encipher, decipher), 0.9);
    mark_line("CRYPT session", size, crypt, "the same transfer with -r", no_crypt, 0.4);
    mark_line("decipher loop", size, decipher, "the plain formula's loop", formula, 1.35);
    // Deciphering bounds a CRYPT session: the -r mark is out of reach while the cipher
    // alone runs below it.
    if (no_crypt > 0)
        std::printf("  0.40 of the -r transfer is %.1f MiB/s; the decipher alone gives %.1f "
                    "MiB/s, %.2f of the -r transfer\n",
                    0.4 * mib_per_s(size, no_crypt), mib_per_s(size, decipher), no_crypt / decipher);
    mark_line("BZ2 session", size, bz2, "bzip2 -1", bzip2_tool, 0.95);
    mark_line("GZ session", size, gz, "zlib deflate", deflate, 0.95);
    return 0;
}
