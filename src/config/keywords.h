// SPDX-License-Identifier: GPL-2.0-or-later
// The keyword table of the configuration language: each keyword with its handler, the
// setting it fills and the handler's two arguments. The reader dispatches every line
// through it and the dump walks it in order.
#pragma once
#include <span>
#include <string>
#include <vector>

#include "config/config_set.h"

namespace vornd {

// How the dump prints an entry.
enum class keyword_kind {
    text, log, number, port, flag, interval, tzoff, include, domain, address, node,
    defnode, flag_exec, ftrans, inboundcase, skip, mask_list, hide_aka, present_aka,
    zallow, zdeny, limit_rate, check_pkthdr, share, not_shown, tls_listen, umask,
    status_listen, hidden_text, login_penalty,
};

// Text settings: the first argument.
inline constexpr int text_plain = 0;
inline constexpr int text_dir = 'd';
inline constexpr int text_file = 'f';
inline constexpr int no_bound = 2147483647;

struct keyword_entry;
using word_list = std::span<const std::string>;
// Gives 0, or -1 after reporting the error with config_error.
using keyword_handler = int (*)(const keyword_entry& kw, word_list words, config_set& work);

struct keyword_entry {
    const char* name;
    keyword_kind kind;
    keyword_handler handler;
    std::string config_set::*text = nullptr;
    int config_set::*number = nullptr;
    bool config_set::*flag = nullptr;
    std::vector<std::string> config_set::*masks = nullptr;
    int arg1 = 0;  // text kind, minimum, or variant
    int arg2 = 0;  // text size with terminator, or maximum
};

// The keywords in table order.
std::span<const keyword_entry> keyword_table();
// Case-insensitive lookup; null when unknown.
const keyword_entry* find_keyword(std::string_view name);
// For an unknown keyword: the one known keyword nearest to it when it is within two
// typing slips (edit_distance_nocase), else null (none that close, or two as close).
const keyword_entry* closest_keyword(std::string_view name);

// Handlers defined beside the node table.
int handle_node(const keyword_entry& kw, word_list words, config_set& work);
int handle_defnode(const keyword_entry& kw, word_list words, config_set& work);
int handle_share(const keyword_entry& kw, word_list words, config_set& work);
// Handler of `include`, defined in the reader.
int handle_include(const keyword_entry& kw, word_list words, config_set& work);

// Warns (config_warning) when the address names a domain that no `domain` line
// defines: it is kept as written, but no outbound or zone belongs to it.
void warn_undefined_domain(const std::string& word, const ftn_address& addr, const config_set& work);

// Parses an address word of a configuration line and completes it from the own main
// address: 0, or -1 after the message (also when no own address is defined yet).
int read_config_address(const std::string& word, config_set& work, ftn_address& out);

// Splits a password word ("pwd", "pwd,pkt,out") into the three passwords of an
// add_node call; an empty part is left absent.
void split_node_password(const std::string& word, node_fields& fields);

// Parses an interval word ("1h30m", "-3h", "90"); false when it is not one.
bool parse_interval(std::string_view word, long& value);

}  // namespace vornd
