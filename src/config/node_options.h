// SPDX-License-Identifier: GPL-2.0-or-later
// The per-link options of a node entry (the `-word`s of the `node` and `defnode`
// lines), in one table: each row names its words and says how a line's words are read
// into node_fields, how a line's value lands on an entry, what an entry made from the
// defnode takes, what an expired entry takes from it again, and what the dump prints.
//
// Threads: the rows are constant. The entry functions run under the node-table lock
// (add_node and node_with_defnode take it); readers of the options outside it read
// the atomics, and the TLS pins through node_tls_pins().
#pragma once
#include <cstddef>
#include <span>
#include <string>

#include "config/node_record.h"

namespace vornd {

// The words of a `node` or `defnode` line (the keyword table's word_list).
using option_words = std::span<const std::string>;

struct node_option {
    const char* words[2];  // the words that name it (the second may be null)
    // Reads words[i] (and a parameter after it, moving i) into `f`; `word` is the
    // index into `words` of the word met. 0, or -1 when it fails the line (reported).
    int (*read)(const node_option& o, int word, option_words words, std::size_t& i, node_fields& f);
    // A line's value onto an entry, when the line gave it.
    void (*give)(const node_option& o, const node_fields& f, node_record& n);
    // The value an entry made from the defnode entry `def` starts with.
    void (*from_defnode)(const node_option& o, const node_record& def, node_fields& f);
    // An expired entry takes the option from `def` again.
    void (*renew)(const node_option& o, const node_record& def, node_record& n);
    // Appends the option's words for the entry to the dump line (" -md"; nothing when
    // unset or not shown).
    void (*dump)(const node_option& o, const node_record& n, std::string& out);

    // For the options held as one integer: the fields, the value meaning "not given"
    // on a line, and the value each word sets.
    int node_fields::* line = nullptr;
    std::atomic<int> node_record::* entry = nullptr;
    int not_given = 0;
    int values[2] = {0, 0};
};

// Every node option, in the order the dump prints them.
std::span<const node_option> node_options();

// The row and the index of the word that `word` (ignoring case) names, or null.
const node_option* find_node_option(const std::string& word, int& which);

}  // namespace vornd
