// The consumer that writes a downloaded body into an open file, 65,536 bytes at a time.
#pragma once

#include "base/result.h"
#include "platform/byte_reader.h"
#include "platform/io_context.h"

namespace prepare_update_http::download {

struct Context {
    platform::IoContext& io;
    int file;  // the open output file, borrowed

    base::Result<void> consume(platform::ByteReader& body);
};

}  // namespace prepare_update_http::download
