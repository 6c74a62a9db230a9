// The QR code under the console report's address, so that a phone camera opens the address
// from the screen. libqrencode makes the symbol; this file only draws it with Unicode half
// blocks, one text line for two rows of modules, so the modules come out about square.
#include <qrencode.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "launcher/terminal_extras.h"

namespace {

// Four light modules around the symbol, as readers expect.
constexpr int kQuietZone = 4;
// The widest symbol (version 40) is 177 modules; with the quiet zone, three bytes a module
// and the colour codes a line stays well below this.
constexpr int kLineSize = 1024;

constexpr const char* kIndent = "  ";
// Black on bright white, then back to the terminal's own colours.
constexpr const char* kColourOn = "\x1b[30;107m";
constexpr const char* kColourOff = "\x1b[0m";
// Top and bottom module of a text cell: both light, bottom dark, top dark, both dark.
constexpr const char* kCells[4] = {" ", "\xE2\x96\x84", "\xE2\x96\x80", "\xE2\x96\x88"};

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// Whether the module at (x, y) of the symbol with its quiet zone is dark.
bool dark(const QRcode& code, int x, int y) {
  x -= kQuietZone;
  y -= kQuietZone;
  if (x < 0 || y < 0 || x >= code.width || y >= code.width) return false;
  return (code.data[y * code.width + x] & 1) != 0;
}

bool append(char* line, size_t* used, const char* text) {
  int written = std::snprintf(line + *used, kLineSize - *used, "%s", text);
  if (written < 0 || static_cast<size_t>(written) >= kLineSize - *used) return false;
  *used += static_cast<size_t>(written);
  return true;
}

}  // namespace

bool print_qr_code(FILE* out, const char* text, bool colour) {
  std::unique_ptr<QRcode, QrFree> code(QRcode_encodeString(text, 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (code == nullptr || code->width <= 0) return false;
  int size = code->width + 2 * kQuietZone;
  for (int y = 0; y < size; y += 2) {
    char line[kLineSize];
    size_t used = 0;
    bool fits = append(line, &used, kIndent) && (!colour || append(line, &used, kColourOn));
    for (int x = 0; fits && x < size; ++x) {
      int cell = (dark(*code, x, y) ? 2 : 0) | (dark(*code, x, y + 1) ? 1 : 0);
      fits = append(line, &used, kCells[cell]);
    }
    fits = fits && (!colour || append(line, &used, kColourOff)) && append(line, &used, "\n");
    if (!fits) return false;
    std::fputs(line, out);
  }
  std::fflush(out);
  return true;
}
