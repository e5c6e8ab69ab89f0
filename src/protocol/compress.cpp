#include "protocol/compress.h"

// No method is chosen yet, so no stream is ever made; this only gives the owner type
// its deleter.

namespace vornd {

struct codec_stream {};

void codec_stream_free::operator()(codec_stream* stream) const noexcept { delete stream; }

}  // namespace vornd
