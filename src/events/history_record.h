// SPDX-License-Identifier: GPL-2.0-or-later
// The two binary history records a finished session leaves: the 28-byte binary log
// record and the 116-byte session history record. Every number is little-endian and
// holds the low bits of its value; texts are cut to their field less one byte and
// padded with zero bytes. Pure functions: no files, no logging, any thread.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vornd {

inline constexpr std::size_t binlog_record_size = 28;
inline constexpr std::size_t session_history_record_size = 116;

// Binary log flags: a call this system made, a session the remote started with its
// addresses known; a failed session ORs in history_failed (and so reads 3).
inline constexpr uint16_t history_called = 1;
inline constexpr uint16_t history_answered = 2;
inline constexpr uint16_t history_failed = 3;

struct binlog_record {
    uint16_t zone = 0, net = 0, node = 0, point = 0;
    uint32_t start = 0;     // local time, seconds since 1970
    uint32_t duration = 0;  // seconds
    uint32_t bytes_received = 0, bytes_sent = 0;
    uint8_t files_received = 0, files_sent = 0;
    uint16_t flags = 0;
};

inline constexpr std::size_t history_domain_field = 16;
inline constexpr std::size_t history_system_field = 32;
inline constexpr std::size_t history_location_field = 40;

struct session_history_record {
    uint16_t zone = 0, net = 0, node = 0, point = 0;
    std::string domain;       // at most 15 characters are stored
    uint32_t start = 0;       // local time
    uint32_t end = 0;         // local time
    std::string system_name;  // at most 31
    std::string location;     // at most 39
    uint32_t bytes_received = 0, bytes_sent = 0;
};

using binlog_bytes = std::array<unsigned char, binlog_record_size>;
using session_history_bytes = std::array<unsigned char, session_history_record_size>;

binlog_bytes encode_binlog(const binlog_record& r);
// `bytes` holds binlog_record_size bytes.
binlog_record decode_binlog(const unsigned char* bytes);

session_history_bytes encode_session_history(const session_history_record& r);
// `bytes` holds session_history_record_size bytes. A text field ends at its first zero
// byte or at the end of the field.
session_history_record decode_session_history(const unsigned char* bytes);

}  // namespace vornd
