// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/handshake.h"

#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/clock.h"
#include "common/text.h"
#include "common/words.h"
#include "config/config_set.h"
#include "config/nodes.h"
#include "log/log.h"
#include "outbound/scan.h"
#include "outbound/queue.h"
#include "protocol/aka.h"
#include "protocol/auth.h"
#include "protocol/crypt.h"
#include "protocol/frames.h"
#include "protocol/handlers.h"
#include "protocol/login_admission.h"
#include "protocol/session_state.h"
#include "host/platform.h"
#include "protocol/live_view.h"

namespace vornd {

namespace {

constexpr size_t time_text_size = 60;  // "TIME " text of at most 59 characters

bool begins_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// The decimal number at the start of a text (0 when there is none).
int leading_number(std::string_view text)
{
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || value > 100000) break;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::span<const ftn_address> accepted_addresses(const session_state& s)
{
    return {s.remote_addresses.data(), static_cast<size_t>(s.accepted_count)};
}

// send-if-pwd keeps the outbound from an incoming session that is not secure.
bool outbound_withheld(const session_state& s, const config_set& cfg)
{
    return cfg.send_if_pwd && !s.outgoing() && s.auth_state != auth_secure;
}

void build_queue(session_state& s, const config_set& cfg)
{
    if (s.has_queue) return;
    scan_addresses(&s.queue, accepted_addresses(s), s.outgoing(), cfg);
    s.has_queue = true;
}

void append_extras(std::string& line, const session_state& s)
{
    for (const codec& k : codecs())
        if (s.own_extras & k.method) line += k.suffix;
}

void read_version(session_state& s, std::string_view copy)
{
    size_t name = copy.find("vornp/");
    if (name == std::string_view::npos) return;
    size_t dot = copy.find('.', name + 6);
    if (dot == std::string_view::npos) return;
    s.remote_major = leading_number(copy.substr(name + 6));
    s.remote_minor = leading_number(copy.substr(dot + 1));
    write_log(6, "remote uses vornp v.%i.%i", s.remote_major, s.remote_minor);
    if (version_has_nr_bug(copy.substr(4))) {
        s.remote_nr_bug = true;
        write_log(5, "remote has NR bug, use workaround");
    }
}

void read_traffic(std::string_view rest)
{
    std::vector<std::string_view> words = message_words(rest);
    if (words.size() < 2) return;
    write_log(2, "Remote has %sb of mail and %sb of files for us", std::string(words[0]).c_str(),
              std::string(words[1]).c_str());
}

// One word of the peer's option line: what it marks in the session and the line logged
// at level 2 when it is taken. The codecs' words come from the codec table.
struct option_word {
    const char* word;
    bool prefix;  // the word begins with it ("CRAM-MD5-<challenge>")
    const char* log_line;
    // Takes the word; false when the session does not take it (nothing logged).
    bool (*take)(session_state& s, std::string_view word);
};

constexpr option_word option_words[] = {
    {"NR", false, "Remote requests NR mode",
     [](session_state& s, std::string_view) { s.nr_flags |= nr_offer_minus1; return true; }},
    {"ND", false, "Remote requests ND mode",
     [](session_state& s, std::string_view) { s.nd_flags |= nd_peer_asked; return true; }},
    {"NDA", false, "Remote supports asymmetric ND mode",
     [](session_state& s, std::string_view) { s.nd_flags |= nd_peer_nda; return true; }},
    {"CRYPT", false, "Remote requests CRYPT mode",
     [](session_state& s, std::string_view) { s.crypt_mode |= crypt_peer_asked; return true; }},
    // A challenge counts only on a call to a node that does not refuse CRAM-MD5.
    {"CRAM-", true, "Remote requests MD mode",
     [](session_state& s, std::string_view word) {
         if (!s.outgoing() || s.called_node->md == -1 || s.settings.no_cram_md5) return false;
         s.challenge = parse_challenge(word);
         return true;
     }},
    {"EXTCMD", false, "Remote supports EXTCMD mode",
     [](session_state& s, std::string_view) { s.remote_extcmd = true; return true; }},
};

void read_options(session_state& s, std::string_view rest)
{
    for (std::string_view word : message_words(rest)) {
        for (const option_word& o : option_words) {
            if (!(o.prefix ? begins_with(word, o.word) : word == o.word)) continue;
            if (o.take(s, word)) write_log(2, "%s", o.log_line);
        }
        if (const codec* k = find_codec(word)) {
            s.remote_extras |= k->method;
            write_log(2, "Remote supports %s mode", k->word);
        }
    }
}

// The last word on CRYPT: on only when both sides asked for it after a login with a
// password that was not sent in plain text (or a node that refuses CRAM-MD5).
void settle_crypt(session_state& s)
{
    if (s.auth_state != auth_secure) {
        s.crypt_mode = 0;
    } else if (s.crypt_mode == (crypt_wanted | crypt_peer_asked) && s.md_flag == 0) {
        s.crypt_mode = 0;
        write_log(3, "Crypt allowed only with MD5 authorization");
    } else if (s.crypt_mode == (crypt_wanted | crypt_peer_asked)) {
        s.crypt_mode = crypt_on;
        write_log(3, "session in CRYPT mode");
        std::string key = s.outgoing() ? outgoing_password(*s.called_node) : s.password;
        crypt_key_session(s.out_keys, s.in_keys, key, s.outgoing());
    }
    if (s.crypt_mode != crypt_on) s.crypt_mode = 0;
}

}  // namespace

std::vector<std::string_view> message_words(std::string_view text)
{
    std::vector<std::string_view> words;
    size_t at = 0;
    while ((at = text.find_first_not_of(word_blanks, at)) != std::string_view::npos) {
        size_t end = text.find_first_of(word_blanks, at);
        if (end == std::string_view::npos) end = text.size();
        words.push_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

std::string printable_text(std::string_view text)
{
    return escape_text(text, escape_controls);
}

std::string banner_time(std::time_t when, std::optional<long> tzoff)
{
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int offset = utc_offset_minutes(when, tzoff);
    std::tm t = utc_time(when + static_cast<std::time_t>(offset) * 60);
    int magnitude = std::abs(offset);
    return format_bounded(time_text_size, "%s, %2d %s %d %02d:%02d:%02d %c%02d%02d",
                          days[t.tm_wday % 7], t.tm_mday, months[t.tm_mon % 12], t.tm_year + 1900,
                          t.tm_hour, t.tm_min, t.tm_sec, offset < 0 ? '-' : '+', magnitude / 60,
                          magnitude % 60);
}

std::string calling_option_line(const session_state& s)
{
    std::string line = "OPT NDA EXTCMD";
    if (s.nr_flags & nr_wanted) line += " NR";
    if (s.nd_flags & nd_wanted) line += " ND";
    if (s.crypt_mode & crypt_wanted) line += " CRYPT";
    append_extras(line, s);
    return line;
}

std::string answering_option_line(const session_state& s)
{
    std::string line = "OPT EXTCMD";
    if (s.nr_flags & nr_wanted) line += " NR";
    if (s.nd_flags & nd_wanted) line += " ND";
    if (((s.nd_flags & nd_peer_asked) != 0) != ((s.nd_flags & nd_wanted) != 0)) line += " NDA";
    if (s.crypt_mode == (crypt_wanted | crypt_peer_asked)) line += " CRYPT";
    append_extras(line, s);
    return line;
}

bool version_has_nr_bug(std::string_view version)
{
    for (std::string_view v : {"vornd/0.9/", "vornd/0.9.1/", "vornd/0.9.2/", "vornd/0.9.3/",
                               "vornd/0.9.4/"})
        if (begins_with(version, v)) return true;
    std::string_view base = "vornd/0.9.3";
    return begins_with(version, base) && version.size() >= base.size() + 2 &&
           std::isalpha(static_cast<unsigned char>(version[base.size()])) &&
           version[base.size() + 1] == '/';
}

int send_banner(session_state& s, const config_set& cfg)
{
    if (!s.outgoing() && !s.settings.no_cram_md5) {
        s.challenge = make_challenge(s);
        std::string hex = hex_text(s.challenge.data(), s.challenge.size());
        queue_message(s, M_NUL, "OPT CRAM-MD5-", hex.c_str());
    }
    queue_message(s, M_NUL, "SYS ", cfg.sysname.c_str());
    queue_message(s, M_NUL, "ZYZ ", cfg.sysop.c_str());
    queue_message(s, M_NUL, "LOC ", cfg.location.c_str());
    queue_message(s, M_NUL, "NDL ", cfg.nodeinfo.c_str());
    queue_message(s, M_NUL, "TIME ", banner_time(current_time(), cfg.tzoff).c_str());
    queue_message_format(s, M_NUL, "VER vornd/1.0.4%s vornp/1.1", platform_suffix);
    if (s.outgoing() || !s.hide_present) send_ADR(s, cfg);
    if (s.outgoing()) queue_message(s, M_NUL, calling_option_line(s).c_str(), "");
    return 1;
}

int handle_M_NUL(session_state& s, const char* text, size_t len, const config_set&)
{
    std::string copy = printable_text(std::string_view(text, len));
    write_log(3, "%s", copy.c_str());
    std::string_view view = copy;
    std::string_view rest = view.size() >= 4 ? view.substr(4) : std::string_view();
    if (begins_with(view, "VER ")) {
        read_version(s, view);
    } else if (begins_with(view, "TRF ")) {
        read_traffic(rest);
    } else if (begins_with(view, "OPT ")) {
        read_options(s, rest);
    } else if (begins_with(view, "SYS ")) {
        s.remote_sysname = cut_text(rest, max_remote_info);
    } else if (begins_with(view, "ZYZ ")) {
        s.remote_sysop = cut_text(rest, max_remote_info);
    } else if (begins_with(view, "LOC ")) {
        s.remote_location = cut_text(rest, max_remote_info);
    } else if (begins_with(view, "FREQ")) {
        ++s.remote_freq_count;
        s.repeated.write("Remote claims to have a FREQ for us", 2, "Remote claims to have a FREQ for us");
    }
    return 1;
}

int handle_M_ERR(session_state& s, const char* text, size_t len, const config_set& cfg)
{
    std::string copy = printable_text(std::string_view(text, len));
    write_log(1, "rerror: %s", copy.c_str());
    session_bad_try(s, copy, cfg);
    return 0;
}

int handle_M_BSY(session_state& s, const char* text, size_t len, const config_set& cfg)
{
    std::string copy = printable_text(std::string_view(text, len));
    write_log(1, "got M_BSY: %s", copy.c_str());
    session_bad_try(s, copy, cfg);
    return 0;
}

int handle_M_OK(session_state& s, const char* text, size_t len, const config_set& cfg)
{
    if (!s.outgoing()) return 0;
    if (s.auth_state != auth_none) {
        s.repeated.write("Double M_OK from remote! Ignored.", 2, "Double M_OK from remote! Ignored.");
        return 1;
    }
    // The verdict answers our M_PWD, which follows the check of the peer's addresses;
    // an earlier M_OK would let an unchecked peer into the session.
    if (s.accepted_count == 0) {
        write_log(1, "unexpected M_OK before the address exchange");
        return 0;
    }
    s.auth_state = outgoing_password(*s.called_node) != "-" ? auth_secure : auth_nonsecure;
    for (std::string_view word : message_words(std::string_view(text, len))) {
        if (s.auth_state == auth_secure && word == "non-secure") {
            s.crypt_mode = 0;
            write_log(1, "Warning: remote set UNSECURE session");
        }
    }
    if (s.nd_flags == nd_peer_asked || s.nd_flags == nd_wanted) s.nd_flags = 0;
    return complete_login(s, cfg);
}

void send_traffic_info(session_state& s, const config_set& cfg)
{
    if (s.skipped || !cfg.prescan || outbound_withheld(s, cfg)) return;
    build_queue(s, cfg);
    queue_totals totals = queue_sizes(s.queue);
    queue_message_format(s, M_NUL, "TRF %" PRIu64 " %" PRIu64, totals.netmail, totals.files);
    if (s.remote_major * 100 + s.remote_minor <= 100) {
        int requests = queue_count_requests(s.queue);
        for (int i = 0; i < requests; ++i) queue_message(s, M_NUL, "FREQ", "");
    }
}

int answer_options(session_state& s, const config_set& cfg)
{
    if (s.auth_state != auth_secure) {
        s.crypt_mode = 0;
    } else if (s.crypt_mode == (crypt_wanted | crypt_peer_asked) && s.md_flag == 0) {
        s.crypt_mode = 0;
        write_log(4, "Crypt allowed only with MD5 authorization");
    }
    if ((s.nd_flags & nd_peer_asked) && !(s.nd_flags & nd_peer_nda)) s.nd_flags |= nd_wanted;
    if (!(s.nd_flags & nd_peer_asked) && !(s.nd_flags & nd_peer_nda)) s.nd_flags &= ~nd_wanted;
    if (s.remote_nr_bug && (s.nr_flags & nr_wanted)) {
        s.nr_flags |= nr_offer_minus1;
        write_log(5, "Turn on NR-mode with this link (remote has buggy NR)");
    }
    queue_message(s, M_NUL, answering_option_line(s).c_str(), "");
    queue_message(s, M_OK, s.auth_state == auth_secure ? "secure" : "non-secure", "");
    return complete_login(s, cfg);
}

int complete_login(session_state& s, const config_set& cfg)
{
    session_logged_in(s);
    const node_record* first =
        s.remote_addresses.empty() ? nullptr : node_with_defnode(s.remote_addresses.front(), cfg);
    if (first && !first->inbox.empty())
        s.inbound = first->inbox;
    else if (s.auth_state == auth_secure)
        s.inbound = cfg.inbound;
    else
        s.inbound = cfg.inbound_nonsecure.empty() ? cfg.inbound : cfg.inbound_nonsecure;

    if (!outbound_withheld(s, cfg) && !s.skipped) {
        build_queue(s, cfg);
        queue_sort(s.queue, accepted_addresses(s), cfg);
    }
    s.messages_in_batch = 0;

    if (s.auth_state == auth_secure)
        write_log(2, "pwd protected session (%s)", s.md_flag == 1 ? "MD5" : "plain text");
    if (s.nd_flags & nd_peer_asked) {
        s.nr_flags |= nr_offer_minus1;
        write_log(3, "we are in ND mode");
    }
    if (s.nd_flags & nd_wanted)
        write_log(3, "remote is in ND mode");
    else if (s.nr_flags == nr_offer_minus1)
        write_log(3, "we are in NR mode");
    settle_crypt(s);
    live_view_login(s);
    return 1;
}

}  // namespace vornd
