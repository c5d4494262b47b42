#pragma once

// Whether a text may be read with loads that reach past its end, within the page the text ends
// in, the bytes past it masked off (MV_WIDE_LOADS 1): not under a sanitizer, which takes such a
// load for an overflow or a use of freed memory, and only where bytes are held little-endian.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) ||                               \
    __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#define MV_WIDE_LOADS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) ||                         \
    __has_feature(thread_sanitizer)
#define MV_WIDE_LOADS 0
#endif
#endif
#ifndef MV_WIDE_LOADS
#define MV_WIDE_LOADS 1
#endif
