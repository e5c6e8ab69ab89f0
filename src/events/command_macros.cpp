// SPDX-License-Identifier: GPL-2.0-or-later
#include "events/command_macros.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "events/event_context.h"
#include "host/short_name.h"
#include "log/log.h"

namespace vornd {
namespace {

// Expands a command template in one left-to-right pass, replacing each macro with a value from the
// received file or the peer. The path is checked once before the pass, and the pass records
// whether its checked form was used, which decides at the end whether the command is aborted.
// Addresses and host names instead fall back to another form and never abort the command.
constexpr const char* safe_punctuation = ".\\-_:/@";
constexpr size_t max_short_path = 260;

bool is_safe_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr(safe_punctuation, c) != nullptr);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string address_or_dash(const event_peer& peer, size_t index)
{
    // "-" keeps an argument in place when the peer has fewer accepted addresses than the template
    // asks for.
    return index < peer.accepted.size() ? command_address_text(peer.accepted[index]) : "-";
}

std::string all_addresses(const event_peer& peer)
{
    std::string list;
    for (const ftn_address& a : peer.accepted) {
        if (!list.empty()) list += ' ';
        list += command_address_text(a);
    }
    return list;
}

// *N: the short form of the received file's own path, or the checked name.
std::string short_name_or_checked(const std::string& path, const std::string& checked,
                                  bool& checked_used)
{
    std::string short_form;
    if (short_path_name(path, short_form) == 0 && short_form.size() <= max_short_path)
        return short_form;
    static std::atomic<bool> fallback_logged{false};
    if (!fallback_logged.exchange(true)) write_log(2, "GetShortPathName() fails %d", errno);
    // Tells expand_command that *N stood in for the checked path, so an unsafe path aborts the
    // command here just as *F does.
    checked_used = true;
    return checked;
}

// The *A forms at templ[at] == '*': appends the value and gives the characters used.
size_t expand_address(std::string_view templ, size_t at, const event_peer& peer,
                      std::string& out)
{
    // The template ends right after "*A": there is no third character to read, so two are
    // consumed.
    if (at + 2 >= templ.size()) {
        out += address_or_dash(peer, 0);
        return 2;
    }
    char which = templ[at + 2];
    if (which == '@' || which == '*')
        out += all_addresses(peer);
    else if (which >= '0' && which <= '9')
        out += address_or_dash(peer, static_cast<size_t>(which - '0'));
    else
        out += address_or_dash(peer, 0) + which;
    return 3;
}

}  // namespace

bool is_safe_name(std::string_view text)
{
    if (text.empty()) return false;
    for (char c : text)
        if (!is_safe_char(c)) return false;
    return true;
}

std::string command_address_text(const ftn_address& addr)
{
    std::string text = format_ftn_address(addr);
    if (is_safe_name(text)) return text;
    ftn_address numeric = addr;
    numeric.domain.clear();
    return format_ftn_address(numeric);
}

std::string command_host_text(const event_peer& peer)
{
    // is_safe_name refuses an empty text, so front() has a character to read. A leading "-" could
    // be taken for an option by the command.
    if (is_safe_name(peer.host_name) && peer.host_name.front() != '-') return peer.host_name;
    if (is_safe_name(peer.numeric_address)) return peer.numeric_address;
    return "-";
}

expanded_command expand_command(std::string_view templ, const std::string& path,
                                const event_peer& peer)
{
    bool path_safe = is_safe_name(path);
    if (!path_safe) write_log(4, "Invalid filename (%s) received!", path.c_str());
    const std::string checked = path_safe ? path : "-";
    bool checked_used = false;
    expanded_command result;
    std::string& out = result.text;
    out.reserve(templ.size() + path.size());
    for (size_t i = 0; i < templ.size(); ++i) {
        // A star at the very end has no letter after it and is copied as it is.
        if (templ[i] != '*' || i + 1 == templ.size()) {
            out += templ[i];
            continue;
        }
        switch (lower(templ[i + 1])) {
        // The loop adds one more, hence the - 1: for "*A1x" at 0, three characters are used, i
        // becomes 2 and the loop goes on at "x".
        case 'a': i += expand_address(templ, i, peer, out) - 1; continue;
        case 'f': out += checked; checked_used = true; break;
        case 'n': out += short_name_or_checked(path, checked, checked_used); break;
        case 'p': out += peer.protected_session ? '1' : '0'; break;
        case 'l': out += peer.listed ? '1' : '0'; break;
        case 'h': out += command_host_text(peer); break;
        // Only the star is consumed, so in "**F" the second star is looked at again and starts *F.
        default: out += '*'; continue;  // not a macro: the next character is plain text
        }
        ++i;
    }
    // An unsafe path alone does not abort: a template without *F, and without *N falling back,
    // still runs.
    result.aborted = checked_used && !path_safe;
    return result;
}

}  // namespace vornd
