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
#include "protocol/messages.h"
#include "protocol/option_lines.h"
#include "protocol/handlers.h"
#include "protocol/session_state.h"
#include "host/platform.h"

namespace vornd {

namespace {

// Queues this side's opening M_NUL lines and turns the peer's into session fields. An incoming
// M_NUL is escaped into a printable copy, logged, and then chosen by its first four characters for
// the version, traffic or option reader or for a stored field. The option reader gathers flags and
// the CRAM challenge; which modes take effect is settled at the end of the login, from those
// flags. M_ERR and M_BSY share one path: log the text, record a bad try, end the session.
constexpr size_t time_text_size = 60;  // "TIME " text of at most 59 characters

// A text shorter than the prefix compares unequal, since substr clips at the end.
bool begins_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// The decimal number at the start of a text (0 when there is none).
int leading_number(std::string_view text)
{
    int value = 0;
    for (char c : text) {
        // The cap is tested before the multiplication, so the result stays at or below 1000009 and
        // a long run of digits cannot overflow the int.
        if (c < '0' || c > '9' || value > 100000) break;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Without a "vornp/" part the session keeps its default version 1.0 and the NR check is skipped as
// well. For "VER vornd/0.9.3/Linux vornp/1.1" the version becomes 1 and 1, and the text after "VER
// " marks the NR bug.
void read_version(handshake_state& s, std::string_view copy)
{
    size_t name = copy.find("vornp/");
    if (name == std::string_view::npos) return;
    // The search starts after "vornp/" so that the dots of the program's own version are not
    // taken.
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
    // The two sizes are only logged, as the peer wrote them; a line with fewer than two words is
    // dropped.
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
         // The direction is tested first because called_node is read only for a call. A refused
         // challenge leaves s.challenge as it was.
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
            // Whole words are compared unless the row is a prefix: "NDA" also begins with "ND" and
            // must not set nd_peer_asked.
            if (!(o.prefix ? begins_with(word, o.word) : word == o.word)) continue;
            if (o.take(s, word)) write_log(2, "%s", o.log_line);
        }
        // Codec bits add up over all option lines; a codec counts as usable only where own_extras
        // has the same bit.
        if (const codec* k = find_codec(word)) {
            s.remote_extras |= k->method;
            write_log(2, "Remote supports %s mode", k->word);
        }
    }
}

}  // namespace

std::string banner_time(std::time_t when, std::optional<long> tzoff)
{
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int offset = utc_offset_minutes(when, tzoff);
    // The moment is shifted by the offset and then broken down as UTC, which gives the local clock
    // fields without a second time zone lookup.
    std::tm t = utc_time(when + static_cast<std::time_t>(offset) * 60);
    // The sign is printed apart from the digits, so an offset of -210 minutes gives "-0330" and
    // one of -30 still shows its minus as "-0030".
    int magnitude = std::abs(offset);
    return format_bounded(time_text_size, "%s, %2d %s %d %02d:%02d:%02d %c%02d%02d",
                          days[t.tm_wday % 7], t.tm_mday, months[t.tm_mon % 12], t.tm_year + 1900,
                          t.tm_hour, t.tm_min, t.tm_sec, offset < 0 ? '-' : '+', magnitude / 60,
                          magnitude % 60);
}

bool version_has_nr_bug(std::string_view version)
{
    // The closing slash makes each match exact: "vornd/0.9/" does not cover "vornd/0.9.5/".
    for (std::string_view v : {"vornd/0.9/", "vornd/0.9.1/", "vornd/0.9.2/", "vornd/0.9.3/",
                               "vornd/0.9.4/"})
        if (begins_with(version, v)) return true;
    std::string_view base = "vornd/0.9.3";
    // Also takes 0.9.3 with one letter after it, such as "vornd/0.9.3a/". The size test comes
    // first so that both indexed characters exist; the cast keeps bytes above 127 valid for
    // isalpha.
    return begins_with(version, base) && version.size() >= base.size() + 2 &&
           std::isalpha(static_cast<unsigned char>(version[base.size()])) &&
           version[base.size() + 1] == '/';
}

int send_banner(session_state& s, const config_set& cfg)
{
    // Only the answering side issues a challenge. It is kept in the session and sent as hex, ahead
    // of the other lines.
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
    // An answering side with hide-aka or present-aka rules does not send its addresses here; a
    // calling side sends them regardless.
    if (s.outgoing() || !s.hide_present) send_ADR(s, cfg);
    if (s.outgoing()) queue_message(s, M_NUL, calling_option_line(s).c_str(), "");
    return 1;
}

int handle_M_NUL(session_state& s, const char* text, size_t len, const config_set&)
{
    // All parsing below works on this escaped copy, and the views point into it, so it has to live
    // until the end of the handler.
    std::string copy = printable_text(std::string_view(text, len));
    write_log(3, "%s", copy.c_str());
    std::string_view view = copy;
    // substr throws when it starts past the end, so a text shorter than four characters gets an
    // empty rest.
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
        // Every FREQ line is counted, while the log line goes through the repeated-lines filter
        // because the peer can send it at will.
        ++s.remote_freq_count;
        s.repeated.write("Remote claims to have a FREQ for us", 2, "Remote claims to have a FREQ for us");
    }
    // A line with an unknown first word has been logged and is otherwise ignored; the session goes
    // on.
    return 1;
}

int handle_M_ERR(session_state& s, const char* text, size_t len, const config_set& cfg)
{
    std::string copy = printable_text(std::string_view(text, len));
    write_log(1, "rerror: %s", copy.c_str());
    // The escaped text of the peer is passed on as the reason of the bad try, and the 0 below ends
    // the session.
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

}  // namespace vornd
