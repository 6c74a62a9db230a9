// A chunked request body (Transfer-Encoding: chunked) through decode_chunked. The decoder takes
// the body in whatever pieces the network delivers, so the input is decoded once whole and once
// cut into pieces (sizes drawn from the first byte), and both must give the same bytes, the
// same end and the same count of input used. Decoded bytes never outnumber the input used, and
// bytes after the end of the body (the next pipelined request) are left as they were.
//
// Input: one byte for the piece sizes, then the body as it follows the request head.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "fuzz/fuzz_common.h"
#include "server/http/http.h"

namespace {

struct Decoded {
  std::string bytes;
  int used = 0;
  bool done = false;
  bool malformed = false;
  int64_t total = 0;
};

// Feeds `body` in pieces of at most `piece` bytes (0: whole), each in a heap buffer of exactly
// its size, as the upload code feeds what each receive brought.
Decoded decode(const std::string& body, std::minstd_rand* sizes) {
  Decoded result;
  ChunkedDecoder decoder;
  size_t at = 0;
  while (at < body.size() && !chunked_done(&decoder) && !chunked_malformed(&decoder)) {
    size_t piece = body.size() - at;
    if (sizes != nullptr) piece = std::min<size_t>(piece, 1 + (*sizes)() % 64);
    std::unique_ptr<char[]> data(new char[piece]);
    std::memcpy(data.get(), body.data() + at, piece);
    int used = -1;
    int out = decode_chunked(&decoder, data.get(), static_cast<int>(piece), &used);
    FUZZ_CHECK(used >= 0 && static_cast<size_t>(used) <= piece);
    FUZZ_CHECK(out >= 0 && out <= used);
    // What the decoder did not take stays untouched.
    FUZZ_CHECK(std::memcmp(data.get() + used, body.data() + at + used, piece - used) == 0);
    result.bytes.append(data.get(), static_cast<size_t>(out));
    at += static_cast<size_t>(used);
    // A piece is used up unless the body ended or broke inside it.
    if (static_cast<size_t>(used) < piece) {
      FUZZ_CHECK(chunked_done(&decoder) || chunked_malformed(&decoder));
    }
  }
  result.used = static_cast<int>(at);
  result.done = chunked_done(&decoder);
  result.malformed = chunked_malformed(&decoder);
  result.total = decoder.total;
  FUZZ_CHECK(!(result.done && result.malformed));
  FUZZ_CHECK(result.total == static_cast<int64_t>(result.bytes.size()));
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  Decoded whole = decode(body, nullptr);
  std::minstd_rand sizes(data[0] + 1u);
  Decoded pieces = decode(body, &sizes);
  FUZZ_CHECK(whole.bytes == pieces.bytes);
  FUZZ_CHECK(whole.used == pieces.used);
  FUZZ_CHECK(whole.done == pieces.done && whole.malformed == pieces.malformed);
  return 0;
}
