// SPDX-License-Identifier: GPL-2.0-or-later
// The address grammar: any text is parsed against a small domain list (a plain domain
// and an alias); a parsed full address is printed, read back and must come back the
// same. The text also serves as a mask over the own addresses, and its words as the
// arguments of a `domain` line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/words.h"
#include "log/log.h"

using namespace vornd;

namespace {

const domain_list& domains()
{
    static const domain_list list = [] {
        domain_list d;
        std::string error;
        add_domain({"fidonet", "/nonexistent/outbound", "2"}, d, error);
        add_domain({"fido", "alias-for", "fidonet"}, d, error);
        add_domain({"othernet", "/nonexistent/other", "99", "example.net"}, d, error);
        return d;
    }();
    return list;
}

const address_list& own()
{
    static const address_list list = {
        {"fidonet", 2, 5020, 999, 0},
        {"othernet", 99, 1, 2, 3},
    };
    return list;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    set_log_params(0, 0, "", {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::optional<ftn_address> addr = parse_ftn_address(std::string_view(text), domains());
    std::optional<ftn_address> by_c = parse_ftn_address(text.c_str(), domains());
    // The C form stops at the first NUL; without one both forms agree.
    if (text.find('\0') == std::string::npos && addr.has_value() != by_c.has_value())
        __builtin_trap();

    if (addr) {
        ftn_address full = *addr;
        expand_ftn_address(full, own(), domains());
        for (bool force : {false, true}) {
            std::string printed = format_ftn_address(full, force);
            std::optional<ftn_address> again = parse_ftn_address(std::string_view(printed), domains());
            if (!again || compare_ftn_address(*again, full) != 0) __builtin_trap();
        }
        ftn_address_dns_name(full, domains(), "vornp.net");
        domain_for_zone(full.zone, own(), domains());
        compare_ftn_address(*addr, full);
    }
    match_own_address(text, own());

    std::vector<std::string> args;
    for (int n = 1; n <= 6; ++n) {
        std::optional<std::string> w = get_word(text, n, 0, word_blanks, word_blanks);
        if (!w) break;
        args.push_back(*w);
    }
    domain_list scratch = domains();
    std::string error;
    add_domain(args, scratch, error);
    return 0;
}
