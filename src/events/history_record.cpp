// SPDX-License-Identifier: GPL-2.0-or-later
#include "events/history_record.h"

#include <algorithm>
#include <cstring>

namespace vornd {

namespace {

// Converts the two history records to and from their fixed byte layouts. A writer or reader holds
// a pointer that each call moves past its field, so the order of the calls is the file format, and
// each encoder and its decoder must list the fields in the same order. Neither class checks
// bounds: the arrays and the callers' buffers must have the full record size.
class record_writer {
public:
    explicit record_writer(unsigned char* out) : out_(out) {}
    void u8(uint8_t v) { *out_++ = v; }
    // Low byte first: 0x1234 is written as 34 12, whatever the byte order of the machine.
    void u16(uint16_t v) { u8(uint8_t(v)); u8(uint8_t(v >> 8)); }
    void u32(uint32_t v) { u16(uint16_t(v)); u16(uint16_t(v >> 16)); }
    // The text cut to field - 1 characters, then zero bytes up to the field's end.
    void text(const std::string& s, std::size_t field) {
        // One byte is kept for the closing zero, so field must be at least 1. A 20-character
        // domain in a 16-byte field is stored as 15 characters and one zero.
        std::size_t n = std::min(s.size(), field - 1);
        std::memcpy(out_, s.data(), n);
        std::memset(out_ + n, 0, field - n);
        out_ += field;
    }

private:
    unsigned char* out_;
};

class record_reader {
public:
    explicit record_reader(const unsigned char* in) : in_(in) {}
    uint8_t u8() { return *in_++; }
    // The low byte is read in its own statement because the operands of | have no fixed order of
    // evaluation.
    uint16_t u16() { uint16_t lo = u8(); return uint16_t(lo | (u8() << 8)); }
    uint32_t u32() { uint32_t lo = u16(); return lo | (uint32_t(u16()) << 16); }
    std::string text(std::size_t field) {
        // The search stays inside the field, so a field without a zero byte gives all its
        // characters.
        const void* end = std::memchr(in_, 0, field);
        std::size_t n = end ? std::size_t(static_cast<const unsigned char*>(end) - in_) : field;
        std::string s(reinterpret_cast<const char*>(in_), n);
        // Moves by the whole field, not by the text's length, to reach the next value.
        in_ += field;
        return s;
    }

private:
    const unsigned char* in_;
};

}  // namespace

binlog_bytes encode_binlog(const binlog_record& r)
{
    binlog_bytes out{};
    record_writer w(out.data());
    // The fields add up to the record size: 8 for the address, 16 for four 32-bit values, 2 for
    // the file counts and 2 for the flags, 28 in all.
    w.u16(r.zone); w.u16(r.net); w.u16(r.node); w.u16(r.point);
    w.u32(r.start); w.u32(r.duration);
    w.u32(r.bytes_received); w.u32(r.bytes_sent);
    w.u8(r.files_received); w.u8(r.files_sent);
    w.u16(r.flags);
    return out;
}

binlog_record decode_binlog(const unsigned char* bytes)
{
    record_reader in(bytes);
    binlog_record r;
    r.zone = in.u16(); r.net = in.u16(); r.node = in.u16(); r.point = in.u16();
    r.start = in.u32(); r.duration = in.u32();
    r.bytes_received = in.u32(); r.bytes_sent = in.u32();
    r.files_received = in.u8(); r.files_sent = in.u8();
    r.flags = in.u16();
    return r;
}

session_history_bytes encode_session_history(const session_history_record& r)
{
    session_history_bytes out{};
    record_writer w(out.data());
    w.u16(r.zone); w.u16(r.net); w.u16(r.node); w.u16(r.point);
    w.text(r.domain, history_domain_field);
    w.u32(r.start); w.u32(r.end);
    w.text(r.system_name, history_system_field);
    w.text(r.location, history_location_field);
    w.u32(r.bytes_received); w.u32(r.bytes_sent);
    // Four closing zero bytes bring the record to 116: 8 + 16 + 8 + 32 + 40 + 8 + 4. The decoder
    // does not read them.
    w.u32(0);
    return out;
}

session_history_record decode_session_history(const unsigned char* bytes)
{
    record_reader in(bytes);
    session_history_record r;
    r.zone = in.u16(); r.net = in.u16(); r.node = in.u16(); r.point = in.u16();
    r.domain = in.text(history_domain_field);
    r.start = in.u32(); r.end = in.u32();
    r.system_name = in.text(history_system_field);
    r.location = in.text(history_location_field);
    r.bytes_received = in.u32(); r.bytes_sent = in.u32();
    return r;
}

}  // namespace vornd
