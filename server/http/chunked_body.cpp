// The chunked transfer coding of a request body: hexadecimal chunk sizes (extensions ignored),
// the chunks' bytes, a last chunk of size 0 and trailer lines that are read and dropped. The
// decoder takes the body in whatever pieces it arrives and writes the decoded bytes over the
// piece it was given, so an upload needs no second buffer.
#include <cstdint>

#include "server/http/http.h"

namespace {

enum State : int {
  kSizeStart,  // the first hex digit of a chunk size
  kSize,       // further hex digits
  kExtension,  // after the size: extensions up to the line end, ignored
  kSizeEnd,    // the line feed of the size line
  kData,       // the chunk's bytes
  kDataEnd,    // the CR LF after a chunk's bytes
  kDataEndLf,
  kTrailer,      // the start of a trailer line, or the empty line that ends the body
  kTrailerLine,  // inside a trailer line
  kTrailerLf,    // the line feed of a trailer line
  kEndLf,        // the line feed of the final empty line
  kDone,
  kMalformed,
};

// A size line, an extension or a trailer longer than this is no client's honest request.
constexpr int kMaxLineLength = 4096;
constexpr int kMaxTrailerBytes = 16384;

}  // namespace

int decode_chunked(ChunkedDecoder* decoder, char* data, int length, int* used) {
  int in = 0;
  int out = 0;
  int state = decoder->state;
  while (in < length && state != kDone && state != kMalformed) {
    char c = data[in];
    switch (state) {
      case kSizeStart:
      case kSize: {
        int digit = hex_digit_value(c);
        if (digit >= 0) {
          // Sixteen hex digits would reach the sign bit: sizes stay below 2^60.
          if (decoder->chunk_remaining > (INT64_C(1) << 56) - 1) {
            state = kMalformed;
            break;
          }
          decoder->chunk_remaining = decoder->chunk_remaining * 16 + digit;
          state = kSize;
          ++in;
        } else if (state == kSizeStart) {
          state = kMalformed;
        } else {
          decoder->line_length = 0;
          state = kExtension;
        }
        break;
      }
      case kExtension:
        ++in;
        if (c == '\n') {
          state = decoder->chunk_remaining > 0 ? kData : kTrailer;
        } else if (c == '\r') {
          state = kSizeEnd;
        } else if (++decoder->line_length > kMaxLineLength) {
          state = kMalformed;
        }
        break;
      case kSizeEnd:
        ++in;
        state = c != '\n' ? kMalformed : decoder->chunk_remaining > 0 ? kData : kTrailer;
        break;
      case kData: {
        int64_t available = length - in;
        int take = decoder->chunk_remaining < available ? static_cast<int>(decoder->chunk_remaining)
                                                        : static_cast<int>(available);
        if (decoder->total > INT64_MAX - take) {
          state = kMalformed;
          break;
        }
        // The output never overtakes the input: every byte moves down or stays.
        for (int i = 0; i < take; ++i) data[out + i] = data[in + i];
        out += take;
        in += take;
        decoder->total += take;
        decoder->chunk_remaining -= take;
        if (decoder->chunk_remaining == 0) state = kDataEnd;
        break;
      }
      case kDataEnd:
        ++in;
        state = c == '\r' ? kDataEndLf : c == '\n' ? kSizeStart : kMalformed;
        break;
      case kDataEndLf:
        ++in;
        state = c == '\n' ? kSizeStart : kMalformed;
        break;
      case kTrailer:
        ++in;
        if (c == '\r') {
          state = kEndLf;
        } else if (c == '\n') {
          state = kDone;
        } else {
          decoder->line_length = 1;
          state = kTrailerLine;
        }
        break;
      case kTrailerLine:
        ++in;
        if (c == '\n') {
          state = kTrailer;
        } else if (c == '\r') {
          state = kTrailerLf;
        } else if (++decoder->line_length > kMaxLineLength ||
                   ++decoder->trailer_bytes > kMaxTrailerBytes) {
          state = kMalformed;
        }
        break;
      case kTrailerLf:
        ++in;
        state = c == '\n' ? kTrailer : kMalformed;
        break;
      case kEndLf:
        ++in;
        state = c == '\n' ? kDone : kMalformed;
        break;
    }
  }
  decoder->state = state;
  if (used != nullptr) *used = in;
  return out;
}

bool chunked_done(const ChunkedDecoder* decoder) {
  return decoder->state == kDone;
}

bool chunked_malformed(const ChunkedDecoder* decoder) {
  return decoder->state == kMalformed;
}
