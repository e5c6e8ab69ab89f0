// SPDX-License-Identifier: GPL-2.0-or-later
// One loaded configuration: the own addresses, the domains, the node table, every
// setting with its default, and the files it was read from. A config_set never
// changes once it is current (the node table aside, behind its own lock; the queue
// mark and the watched times aside). Every thread that works with it holds a counted
// reference: acquire_config()/release_config(), or a ConfigRef. A reload installs a new
// record beside the old one, which is freed when its last holder lets go.
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/annotated_mutex.h"
#include "config/node_record.h"

namespace vornd {

// Address types of skip, limit-rate and check-pkthdr: a bit set.
enum address_type_bits {
    addr_listed = 1,
    addr_unlisted = 2,
    addr_secure = 4,
    addr_unsecure = 8,
    addr_all = 15,
};

// The address type bits of a session: listed or not, secure or not.
constexpr int session_address_type(bool listed, bool secure) {
    return (listed ? addr_listed : addr_unlisted) | (secure ? addr_secure : addr_unsecure);
}

// `flag` and `exec`: one entry per mask.
struct event_entry {
    std::string flag_path;  // for `flag` (empty for `exec`)
    std::string command;    // for `exec` (empty for `flag`)
    std::string mask;
    bool immediate = false;  // the first word began with "!"
};

struct ftrans_pair {
    std::string from;
    std::string to;
};

// `skip` and `skipmask`.
struct skip_entry {
    std::string mask;
    int address_type = addr_all;
    std::int64_t size = 0;  // bytes; -1 means "accept"
    bool destructive = false;
};

// `hide-aka` and `present-aka`, in one list.
struct aka_rule {
    ftn_address own;
    std::string mask;     // the mask of remote addresses, without its "!"
    bool present = false; // false: hide-aka, true: present-aka
    bool inverted = false;
};

// `zallow` and `zdeny`, in one list.
struct zrule {
    std::string mask;
    bool deny = false;
};

// `limit-rate`.
struct rate_rule {
    int address_type = addr_all;
    long rate = 0;  // 0 none, negative a percentage, else bytes per second
    std::string mask;
};

// `share`: a member that connects also gets the mail of the shared address.
struct share_entry {
    ftn_address shared;
    std::vector<ftn_address> members;
};

struct watched_file {
    std::string path;
    std::time_t mtime = 0;  // 0 when it could not be read
};

// What TLS sessions of a configuration use (its certificate, key and trusted
// authorities, ready for the library); built by the connection layer at load.
class tls_contexts;

// The port TLS calls use for host entries that give none, unless `tls-oport` says.
inline constexpr const char default_tls_port[] = "24555";

// The built-in root of node DNS names.
inline constexpr const char default_root_domain[] = "vornp.net";

// The file mode creation mask unless `umask` says: the group may read and write what
// the daemon makes, others nothing.
inline constexpr int default_umask = 007;

struct config_set {
    config_set();
    ~config_set();
    config_set(const config_set&) = delete;
    config_set& operator=(const config_set&) = delete;

    int ref_count GUARDED_BY(config_lock) = 1;

    address_list addresses;  // `address`; the first is the main address
    mutable node_table nodes;
    mutable std::atomic<bool> queue_scanned{false};  // for the client manager
    // Addresses whose waiting mail the outbound scan reported as never to be called;
    // a new configuration reports them again.
    mutable annotated_mutex uncallable_lock;
    mutable std::set<std::string> uncallable_reported GUARDED_BY(uncallable_lock);

    // Settings, in keyword-table order.
    std::string passwords;
    std::string log;
    int loglevel = 4;
    int conlog = 1;
    std::string binlog;
    std::string fdinhist;
    std::string fdouthist;
    std::optional<long> tzoff;  // seconds; none: from the system's time zone
    domain_list domains;        // `domain`, in definition order
    std::string sysname;        // 119 characters
    std::string bindaddr;       // 15 characters
    std::string sysop;          // 119 characters
    std::string location;       // 119 characters
    std::string nodeinfo;       // 119 characters
    std::string iport;          // port text, resolved at every use
    std::string oport;
    int rescan_delay = 60;
    int call_delay = 60;
    int umask = default_umask;  // the file mode creation mask the daemon sets at start
    int timeout = 300;
    int oblksize = 4096;
    int maxservers = 100;
    int login_timeout = 60;          // seconds from the accept to a complete login
    int login_penalty_failures = 10; // failed logins within ten minutes; 0: no penalties
    int login_penalty_seconds = 60;  // the first penalty
    int maxclients = 100;
    std::string inbound = ".";
    std::string inbound_nonsecure;  // `inbound` when not given
    std::string temp_inbound;
    bool kill_dup_partial_files = false;
    int kill_old_partial_files = 0;  // 0: off
    int kill_old_bsy = 0;            // 0: off
    bool local_outbound = false;     // no other host uses the outbound
    bool percents = false;
    int minfree = -1;                // KiB; -1: no check
    int minfree_nonsecure = -1;
    std::vector<event_entry> events;  // `flag` and `exec`
    bool printq = false;
    int tries = 0;                   // `try` (a reserved word in C++)
    int hold = 0;
    int hold_skipped = 3600;
    bool backresolv = false;
    std::string pid_file;
    std::string proxy;               // 294 characters
    std::string socks;               // 294 characters
    std::vector<ftrans_pair> ftrans;
    bool send_if_pwd = false;
    std::string root_domain = default_root_domain;
    bool prescan = false;
    int connect_timeout = 0;
    std::string filebox;
    std::string brakebox;
    bool deletebox = false;
    std::vector<skip_entry> skip;    // `skip` and `skipmask`
    int inboundcase = 0;             // 0 save, 1 upper, 2 lower, 3 mixed
    bool deletedirs = false;
    std::vector<std::string> overwrite;
    int dont_send_empty = 0;         // 0 no, 1 arcmail, 2 yes
    std::vector<share_entry> shares;
    int check_pkthdr_type = addr_all;
    std::string check_pkthdr;        // the extension, without "."; empty: disabled
    bool aso = false;
    std::vector<std::string> nolog;
    std::vector<aka_rule> aka_rules; // `hide-aka` and `present-aka`
    int zlevel = 0;
    int zminsize = 1024;
    std::vector<zrule> zrules;       // `zallow` and `zdeny`
    std::vector<rate_rule> limit_rate;
    std::string tls_listen_host;     // `tls-iport` address part; empty: bindaddr or all
    std::string tls_iport;           // `tls-iport` port; empty: no TLS listener
    std::string tls_oport = default_tls_port;
    std::string tls_certificate;     // PEM chain of the answering side
    std::string tls_key;             // PEM key file; only its path is kept here
    std::string tls_ca_file;         // empty: the system's trusted authorities
    std::shared_ptr<const tls_contexts> tls;  // null when no load step built it
    std::string status_listen_host;  // `status-listen` address part; empty: every address
    std::string status_port;         // `status-listen` port; empty: no status listener
    std::string status_token;        // `status-token`: the bearer token; never shown

    std::vector<watched_file> watched_files;  // the first is the main file
    bool defnode = false;            // a `defnode` line was read
};

// The current configuration with one more reference, or null before the first load.
config_set* acquire_config();
// Drops one reference; the last one frees the record ("previous config is no longer in
// use, unloading" at level 4, unless the process is shutting down). Null is ignored.
void release_config(config_set* cfg);

// Holds one reference for its lifetime.
class ConfigRef {
public:
    ConfigRef() : cfg_(acquire_config()) {}
    // Takes over a reference that was already acquired.
    explicit ConfigRef(config_set* acquired) : cfg_(acquired) {}
    ~ConfigRef() { release_config(cfg_); }
    ConfigRef(ConfigRef&& other) noexcept : cfg_(other.cfg_) { other.cfg_ = nullptr; }
    ConfigRef& operator=(ConfigRef&& other) noexcept {
        if (this != &other) { release_config(cfg_); cfg_ = other.cfg_; other.cfg_ = nullptr; }
        return *this;
    }
    ConfigRef(const ConfigRef&) = delete;
    ConfigRef& operator=(const ConfigRef&) = delete;

    config_set* get() const { return cfg_; }
    const config_set& operator*() const { return *cfg_; }
    const config_set* operator->() const { return cfg_; }
    explicit operator bool() const { return cfg_ != nullptr; }
    // Re-acquires the current configuration when it is no longer the one held.
    // True when the held configuration changed.
    bool refresh();

private:
    config_set* cfg_ = nullptr;
};

// The command-line switches every configuration read obeys: -q and -v change the
// console output and the log levels read from the files, -C makes check_config reload.
// Start-up sets them once, before the first load; they do not change afterwards.
struct config_switches {
    bool quiet = false;             // -q
    int verbose = 0;                // each -v
    bool reload_on_change = false;  // -C
    bool check_only = false;        // --check: the load writes to the console, never the log file
};
void set_config_switches(const config_switches& switches);
const config_switches& current_config_switches();

// Reads a configuration with its includes and password file and checks it: a new
// record with reference count 1, or null (the error was reported; during a reload
// "error in configuration, using old config" was logged).
config_set* read_config(const std::string& path);

// True while the first configuration is loading (none is current yet).
bool loading_first_config();

// Makes a freshly read record current (taking over its reference) and releases the
// previous one, if any.
void install_config(config_set* cfg);

// Start-up: reads the configuration and installs it. 0, or -1 when it has errors (the
// caller then prints "error in configuration, aborting" and exits 1).
int load_config(const std::string& path);

// With -C: when a watched file changed, reloads and installs the new configuration
// (handing its log settings to the log). True when a new configuration is current.
bool check_config();

// On request (the hang-up signal), with or without -C: reloads the configuration from
// its main file whether or not a file changed, exactly as check_config does after a
// change. True when a new configuration is current; on failure the old one stays.
bool reload_config();

}  // namespace vornd
