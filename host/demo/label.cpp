// The labels of host/demo/label.h: each glyph rendered anti-aliased by
// FreeType and laid over the picture by its coverage (darkening only), so a
// label reads on any background light enough.
#include "host/demo/label.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>

namespace quellmark_host {
namespace {

constexpr const char* kFontFiles[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/TTF/DejaVuSans.ttf",
};

// One library and face for the whole call, released on every path.
class Font {
public:
    Font() {
        if (FT_Init_FreeType(&library_) != 0) {
            library_ = nullptr;
            return;
        }
        for (const char* file : kFontFiles)
            if (FT_New_Face(library_, file, 0, &face_) == 0) return;
        face_ = nullptr;
    }
    ~Font() {
        if (face_) FT_Done_Face(face_);
        if (library_) FT_Done_FreeType(library_);
    }
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;
    FT_Face face() const { return face_; }

private:
    FT_Library library_ = nullptr;
    FT_Face face_ = nullptr;
};

}  // namespace

bool DrawLabel(std::vector<unsigned char>& gray, std::size_t width, std::size_t height,
               std::size_t x, std::size_t y, const std::string& text, unsigned pixelHeight) {
    const Font font;
    FT_Face face = font.face();
    if (!face || FT_Set_Pixel_Sizes(face, 0, pixelHeight) != 0) return false;
    // The baseline sits one ascender below the top.
    const long ascender = face->size->metrics.ascender >> 6;
    long penX = static_cast<long>(x);
    const long baseline = static_cast<long>(y) + ascender;
    for (char ch : text) {
        if (FT_Load_Char(face, static_cast<unsigned char>(ch), FT_LOAD_RENDER) != 0) continue;
        const FT_GlyphSlot glyph = face->glyph;
        const FT_Bitmap& bitmap = glyph->bitmap;
        for (unsigned r = 0; r < bitmap.rows; ++r) {
            const long py = baseline - glyph->bitmap_top + static_cast<long>(r);
            if (py < 0 || py >= static_cast<long>(height)) continue;
            for (unsigned col = 0; col < bitmap.width; ++col) {
                const long px = penX + glyph->bitmap_left + static_cast<long>(col);
                if (px < 0 || px >= static_cast<long>(width)) continue;
                const unsigned coverage =
                    bitmap.buffer[static_cast<std::ptrdiff_t>(r) * bitmap.pitch +
                                  static_cast<std::ptrdiff_t>(col)];
                unsigned char& p =
                    gray[static_cast<std::size_t>(py) * width + static_cast<std::size_t>(px)];
                p = static_cast<unsigned char>(std::min<unsigned>(p, 255u - coverage));
            }
        }
        penX += glyph->advance.x >> 6;
    }
    return true;
}

}  // namespace quellmark_host
