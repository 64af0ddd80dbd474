// The decoder of compress's LZW (.Z): no library on the systems zibex is built for reads
// it, so it is here, behind the same calls as the library adapters. Inside platform/ only.
#pragma once

#include "platform/decoders.h"

namespace platform {

// The state, about 200 KiB whatever the data (16-bit codes at most), or null.
void* lzw_open();
// Decodes as far as the buffers allow. The format has no end marker and no check: the
// stream ends where the input does (DECODE_END), and damage shows only as a code that
// cannot be there (DECODE_DAMAGED).
int lzw_run(void* state, DecodeBuffers& buffers);
bool lzw_restart(void* state);
void lzw_close(void* state);

}  // namespace platform
