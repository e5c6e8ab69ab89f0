// Sending files: offering the next file of the queue or of the open flow file with
// M_FILE, dropping empty packets and attaches, and cutting the file into data frames
// read straight into the output buffer. A packet for a shared address leaves with the
// destination and packet password of the node that takes it.
//
// start_file_transfer (protocol/steps.h) and next_data_frame (protocol/frames.h) are
// the entry points; the helpers below are shared with the confirmations.
#pragma once
#include <cstdint>
#include <string>

namespace vornd {

struct session_state;
struct transfer_file;
struct config_set;

// The words of a file message: name (escaped), size, time.
struct file_words {
    std::string name;
    int64_t size = 0;
    int32_t time = 0;
};

// Whether `f` is the file the message names: equal net names, sizes and times.
bool same_file(const transfer_file& f, const file_words& w);

// Opens a file to send: unbuffered, so that each data frame is one read straight into
// the output buffer. Sets size and modification time; false with errno set.
bool open_send_file(transfer_file& f, const std::string& path);

// Rewrites the destination and packet password of the packet header at `header`
// (`len` bytes read so far) when its destination is a shared address.
void fix_shared_packet(session_state& s, unsigned char* header, size_t len,
                       const config_set& cfg);

}  // namespace vornd
