// Text on the demo's pictures: a line of words drawn into an 8-bit gray
// picture with FreeType, in the DejaVu Sans font Debian installs.
#ifndef QUELLMARK_HOST_LABEL_H
#define QUELLMARK_HOST_LABEL_H

#include <cstddef>
#include <string>
#include <vector>

namespace quellmark_host {

// Draws text in black (0) with its top left corner at (x, y), its capitals
// about pixelHeight tall, clipped to the picture (width x height, row-major).
// False, the picture untouched, when the font cannot be loaded.
bool DrawLabel(std::vector<unsigned char>& gray, std::size_t width, std::size_t height,
               std::size_t x, std::size_t y, const std::string& text, unsigned pixelHeight);

}  // namespace quellmark_host

#endif  // QUELLMARK_HOST_LABEL_H
