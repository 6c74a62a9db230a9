// The chunked body decoder on its own: whole bodies, the same bodies cut into pieces at every
// position, malformed ones, and the bytes after the body left alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/http/http.h"

namespace {

struct Decoded {
  std::string body;
  bool done = false;
  bool malformed = false;
  int rest = 0;  // input bytes after the body that were not used
};

// Feeds `wire` in pieces of at most `piece` bytes, as receives would hand them over.
Decoded decode(const std::string& wire, size_t piece) {
  ChunkedDecoder decoder;
  Decoded result;
  for (size_t at = 0; at < wire.size() && !result.done && !result.malformed; at += piece) {
    std::string part = wire.substr(at, piece);
    int used = 0;
    int count = decode_chunked(&decoder, part.data(), static_cast<int>(part.size()), &used);
    result.body.append(part.data(), static_cast<size_t>(count));
    result.done = chunked_done(&decoder);
    result.malformed = chunked_malformed(&decoder);
    if (result.done) result.rest = static_cast<int>(wire.size() - at) - used;
  }
  return result;
}

TEST(DecodeChunked, BodiesInAnyPieces) {
  struct Case {
    std::string wire;
    std::string body;
    int rest;
  };
  const std::vector<Case> cases = {
      {"5\r\nhello\r\n0\r\n\r\n", "hello", 0},
      {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\nGET / HTTP/1.1\r\n", "hello world", 16},
      {"3;a=b;c\r\nabc\r\n0;last\r\nTrailer: x\r\nOther: y\r\n\r\n", "abc", 0},
      {"a\r\n0123456789\r\nA\r\nABCDEFGHIJ\r\n0\r\n\r\n", "0123456789ABCDEFGHIJ", 0},
      {"0000000004\r\nwxyz\r\n0\r\n\r\n", "wxyz", 0},
      {"2\nab\n0\n\n", "ab", 0},
      {"0\r\n\r\n", "", 0},
  };
  for (const Case& c : cases) {
    for (size_t piece = 1; piece <= c.wire.size(); ++piece) {
      Decoded decoded = decode(c.wire, piece);
      EXPECT_TRUE(decoded.done) << c.wire << " in pieces of " << piece;
      EXPECT_EQ(decoded.body, c.body) << c.wire << " in pieces of " << piece;
      EXPECT_EQ(decoded.rest, c.rest) << c.wire << " in pieces of " << piece;
    }
  }
}

TEST(DecodeChunked, MalformedBodies) {
  const std::vector<std::string> cases = {
      "\r\n",                                     // no size
      "x\r\n",                                    // not hex
      "-1\r\nab\r\n",                             // no sign
      "2\r\nabc\r\n",                             // longer than its size
      "2\r\nab\rx",                               // no line end after the data
      "1000000000000000\r\n",                     // 2^60: past what a size may be
      "ffffffffffffffffff\r\n",                   // past 64 bits
      "1;" + std::string(5000, 'e') + "\r\n",     // endless extension
      "0\r\n" + std::string(5000, 't') + "\r\n",  // endless trailer line
      "0\r\n\rx",                                 // broken final line
  };
  for (const std::string& wire : cases) {
    for (size_t piece : {size_t{1}, size_t{3}, wire.size()}) {
      Decoded decoded = decode(wire, piece);
      EXPECT_TRUE(decoded.malformed) << wire.substr(0, 40) << " in pieces of " << piece;
      EXPECT_FALSE(decoded.done) << wire.substr(0, 40);
    }
  }
  // A body that simply has not ended yet is neither.
  Decoded partial = decode("5\r\nhel", 2);
  EXPECT_FALSE(partial.done);
  EXPECT_FALSE(partial.malformed);
  EXPECT_EQ(partial.body, "hel");
}

}  // namespace
