// SPDX-License-Identifier: GPL-2.0-or-later
#include "freq/answer.h"

#include <set>
#include <unordered_map>
#include <sys/stat.h>

#include "common/text.h"
#include "freq/files_list.h"
#include "freq/limits.h"
#include "freq/matching.h"
#include "freq/servable.h"

namespace vornd::freq {
namespace {

// Plans which files answer a list of requests and collects notices for what could not be served.
// plan_answer builds one planner with the limits of the session kind and feeds it the requests in
// order, so earlier requests draw on the shared account first. request picks the files list, a
// magic name or a name match; the last two go through candidates, which filters by servability,
// age and earlier takes before charging a file. The check results and taken paths last for the
// whole list, so one request's outcome affects the next.
struct planner {
    const freq_config& cfg;
    const file_index& index;
    limit_account account;
    answer_plan plan;
    std::set<std::string> taken;
    // Each file of the index is checked at most once per request list, however many
    // requests match it, and a file already taken is passed over at once.
    enum : std::uint8_t { unchecked, refused, servable, taken_already };
    std::vector<std::vector<std::uint8_t>> state;
    std::unordered_map<std::uint64_t, servable_file> checked;

    std::uint8_t& state_of(const candidate& c)
    {
        // Built on first use with one byte per indexed file, so requests for the files list alone
        // never pay for it. The positions mirror the index, which must keep its shape while
        // planning.
        if (state.empty()) {
            state.resize(index.dirs.size());
            for (std::size_t d = 0; d < index.dirs.size(); ++d)
                state[d].assign(index.dirs[d].files.size(), unchecked);
        }
        return state[c.dir][c.file];
    }

    // The file as it may be served (taken already or not); null when it may not.
    const servable_file* check(const candidate& c, bool& was_taken)
    {
        std::uint8_t& s = state_of(c);
        // The directory fills the high half and the file the low half: directory 2, file 5 gives
        // 0x200000005. File numbers must fit in 32 bits for keys to stay distinct.
        std::uint64_t key = (std::uint64_t(c.dir) << 32) | c.file;
        was_taken = s == taken_already;
        if (s == unchecked) {
            auto f = check_servable(cfg, c.dir, index.dirs[c.dir].files[c.file].name);
            s = f ? servable : refused;
            if (f) checked.emplace(key, std::move(*f));
        }
        // at() finds an entry for taken files too, because candidates marks a file as taken only
        // after this check has succeeded and stored it.
        return s == refused ? nullptr : &checked.at(key);
    }

    void note(const file_request& r, const std::string& why)
    {
        plan.notices.push_back(shown_name(r.name) + ": " + why);
    }

    // Takes a file of `size`; the limit it is over, or empty.
    std::string take(std::uint64_t size)
    {
        std::string over = take_file(account, size);
        // Only an accepted file adds to the plan's total; a refused one leaves it as it was.
        if (over.empty()) plan.bytes += size;
        return over;
    }

    void files_list(const file_request& r)
    {
        // A repeated request passes silently once the list is in the plan. After a refusal the
        // field is still unset, so a repeat tries again.
        if (plan.files_list) return;
        auto path = cached_files_list(cfg, index);
        struct stat st;
        if (!path || ::stat(path->c_str(), &st) != 0) return note(r, "not found");
        std::string over = take(std::uint64_t(st.st_size));
        if (!over.empty()) return note(r, over);
        plan.files_list = *path;
    }

    void candidates(const file_request& r, const std::vector<candidate>& found)
    {
        // These record how far the best candidate got, and the notice below names the first stage
        // that nothing passed.
        bool any = false, in_time = false;
        std::string over;
        for (const candidate& c : found) {
            bool was_taken = false;
            const servable_file* f = check(c, was_taken);
            if (!f) continue;
            any = true;
            // Both bounds exclude equality: with newer_than at 1000, a file of time 1000 is passed
            // over and one of 1001 goes on.
            if (r.newer_than && !(f->mtime > *r.newer_than)) continue;
            if (r.older_than && !(f->mtime < *r.older_than)) continue;
            // Set before the test for taken files, so a request whose matches were all taken
            // earlier gets no notice.
            in_time = true;
            if (was_taken) continue;     // an earlier request took it
            if (taken.count(f->path)) {  // the same file through a link
                state_of(c) = taken_already;
                continue;
            }
            std::string why = take(f->size);
            if (!why.empty()) {
                if (over.empty()) over = why;
                // While the file count is below its limit, a smaller candidate may still fit, so
                // the loop goes on. Once the count is reached none can, and it stops.
                if (account.limits.files && account.files >= *account.limits.files) break;
                continue;
            }
            taken.insert(f->path);
            plan.files.push_back(f->path);
            state_of(c) = taken_already;
        }
        if (!any) note(r, "not found");
        else if (!in_time) note(r, r.newer_than ? "no newer file" : "no older file");
        else if (!over.empty()) note(r, over);
    }

    void request(const file_request& r)
    {
        // Tested before the configured magic names, so an entry of the same name there is not
        // consulted.
        if (same_name(r.name, files_magic)) return files_list(r);
        if (const magic_name* m = find_magic(cfg, r.name)) {
            // An empty configured password means that none is asked for.
            if (!m->password.empty() && !password_matches(r.password, m->password))
                return note(r, "wrong or missing password");
            return candidates(r, magic_files(index, *m));
        }
        candidates(r, match_name(cfg, index, r.name));
    }
};

}  // namespace

answer_plan plan_answer(const freq_config& cfg, const file_index& index,
                        const std::vector<file_request>& requests, const session_kind& kind)
{
    const request_limits& limits =
        kind.protected_session ? cfg.protected_limits : cfg.unprotected_limits;
    planner p{cfg, index, start_account(limits, kind.baud), {}, {}, {}, {}};
    for (const file_request& r : requests) p.request(r);
    // The plan is a member, which a return would copy; the explicit move avoids that.
    return std::move(p.plan);
}

std::string notice_text(const std::vector<std::string>& notices)
{
    // The heading appears even for an empty list, so the caller decides whether a notice is due.
    std::string text = "Your file request could not be served in full:\r\n\r\n";
    for (const std::string& n : notices) text += n + "\r\n";
    return text;
}

}  // namespace vornd::freq
