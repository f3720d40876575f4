// Fuzzes the three exported calls as a host could make them: any image size,
// any pixel content, any line-list text, and any sequence of FilterBegin,
// Quellmark and FilterEnd calls with any level, code, length and null
// pointers. Besides the sanitizers' verdict (no memory error, leak or
// undefined behaviour) every call is checked against the public contract:
//   - every result is a status the header documents, and the argument checks
//     give their codes in their fixed order;
//   - a call that reports an error, or has nothing to do, leaves the pixels
//     and (for Quellmark's argument checks) the sequence state untouched;
//   - line correction never changes the image's outermost rows and columns;
//   - the stored grid peak is always finite and inside the spectrum;
//   - a filtering pass whose gains are all at most 1 (notch, and attenuation
//     with a floor of at most 1) never puts more energy into the image than
//     the padded frame held (Parseval), so nothing non-finite or runaway can
//     reach the written-back pixels.
//
// Input layout (bytes past the end read as 0):
//   [0] width selector, [1] height selector          (SelectSize)
//   [2] pixel mode, [3..6] parameter A, [7..10] parameter B (little endian)
//   [11] text mode, then the mode's bytes             (MakeLineText)
//   then up to kMaxCalls calls, each an op byte:
//     bits 0-1 call: 0 FilterBegin, 1 and 3 Quellmark, 2 FilterEnd
//     bits 2-3 image: 0 full, 1 half, 2 quarter size, 3 null
//     bit 4 null line text; bits 5-7 line list length (SelectLength)
//   followed, for a null image, by two size selectors, and for Quellmark by a
//   level selector and a code selector (255: four bytes of raw code follow).
//
// With QUELLMARK_FUZZ_TRACE set in the environment, every call and its result
// is printed to stderr (to read a finding's input: sequence_fuzz FILE).
//
// Sizes are bounded to keep executions fast: a side above 4001 only comes
// with a side below 1 (no pixels at all), and an image holds at most about
// 4001 x 770 pixels. The large-by-large sizes are covered by the bad-input
// table test.
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "interface/interface.h"
#include "lines/lines.h"
#include "quellmark.h"
#include "spectral/spectral.h"

namespace {

using quellmark::GridPeak;

constexpr int kMaxCalls = 8;
constexpr int64_t kMaxPixels = int64_t{4001} * 770;
constexpr int kMaxSide = 4000;

[[noreturn]] void Fail(const char* what, int result) {
    std::fprintf(stderr, "sequence_fuzz: property violated: %s (result %d)\n", what, result);
    std::abort();
}

#define REQUIRE(cond, result)               \
    do {                                    \
        if (!(cond)) Fail(#cond, (result)); \
    } while (0)

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Done() const { return pos_ >= size_; }
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    int32_t Int32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
        return static_cast<int32_t>(v);
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Image sides at every boundary the calls test, plus small ones of any parity.
constexpr int kSizes[] = {0,    1,    2,    3,    4,    5,   6,   7,    8,      9,       11,
                          13,   16,   17,   31,   63,   64,  65,  100,  127,    128,     129,
                          255,  256,  257,  273,  512,  513, 767, 768,  769,    1024,    1025,
                          1536, 2465, 3999, 4000, 4001, -1,  -4,  4096, 100000, INT_MIN, INT_MAX};
constexpr int kSizeCount = static_cast<int>(sizeof(kSizes) / sizeof(kSizes[0]));

int SelectSize(uint8_t s) {
    return s < kSizeCount ? kSizes[s] : s - kSizeCount + 1;  // 1 .. 212
}

// Keeps the pixel count within kMaxPixels; sides below 1 hold no pixels.
void BoundSize(int* w, int* h) {
    if (*w < 1 || *h < 1) return;
    if (*w > kMaxSide + 1) *w = kMaxSide + 1;
    if (*h > kMaxSide + 1) *h = kMaxSide + 1;
    if (int64_t{*w} * *h > kMaxPixels) {
        if (*w >= *h) {
            *h = static_cast<int>(kMaxPixels / *w);
        } else {
            *w = static_cast<int>(kMaxPixels / *h);
        }
    }
}

constexpr int kLevels[] = {0,  1,  2,  3,  4,       -1,       -2,      10,
                           11, 12, 31, 32, 1000000, -1000000, INT_MAX, INT_MIN};

int SelectLevel(uint8_t s) {
    constexpr int n = static_cast<int>(sizeof(kLevels) / sizeof(kLevels[0]));
    return s < n ? kLevels[s] : s - n - 8;  // -8 .. 231
}

constexpr int kCodes[] = {0,   1,   5,   9,    10,   11,      12,      19,          20,
                          21,  22,  29,  30,   31,   35,      39,      40,          90,
                          99,  100, 101, 110,  111,  199,     211,     311,         411,
                          419, 499, 999, 1000, 1234, 2010,    2011,    9999,        10011,
                          -1,  -5,  -10, -11,  -411, INT_MIN, INT_MAX, INT_MAX - 3, INT_MIN + 1};

int SelectCode(uint8_t s, Reader* in) {
    constexpr int n = static_cast<int>(sizeof(kCodes) / sizeof(kCodes[0]));
    if (s < n) return kCodes[s];
    if (s == 255) return in->Int32();
    return (s - n) * 5 + 1;  // small positive codes, mostly attenuating
}

// One image of the sequence: its own buffer of exactly width x height ints
// (so that any access outside it is a sanitizer finding).
struct Image {
    int width = 0;
    int height = 0;
    std::vector<int> pixels;
    int* data() { return pixels.empty() ? nullptr : pixels.data(); }
};

bool Usable(int w, int h) { return w >= 4 && h >= 4; }

uint32_t NextRandom(uint32_t* s) {
    // xorshift32; a zero seed would stay zero.
    uint32_t x = *s ? *s : 0x9e3779b9u;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *s = x;
    return x;
}

void FillPixels(Image* img, uint8_t mode, int32_t a, int32_t b) {
    const size_t w = static_cast<size_t>(img->width);
    const size_t h = static_cast<size_t>(img->height);
    uint32_t seed = static_cast<uint32_t>(a) ^ (static_cast<uint32_t>(b) << 7);
    const double period = 2.0 + static_cast<double>(static_cast<uint32_t>(b) & 0xffffu) / 4096.0;
    const double amplitude = 100.0 + static_cast<double>(static_cast<uint32_t>(a) % 8000u);
    // Bit 16 of B centres the grid on 0, as the central window wants it.
    const double base = (static_cast<uint32_t>(b) >> 16) & 1u ? 0.0 : 10000.0;
    constexpr double kTwoPi = 6.283185307179586;
    static const int kExtremes[] = {INT_MIN, INT_MAX, 0, -1, 65535};
    for (size_t r = 0; r < h; ++r) {
        for (size_t c = 0; c < w; ++c) {
            int v = 0;
            switch (mode % 13) {
                case 0: v = 0; break;
                case 1: v = a; break;
                case 2: v = INT_MIN; break;
                case 3: v = INT_MAX; break;
                case 4: v = ((r + c) & 1) ? INT_MIN : INT_MAX; break;
                case 5: v = static_cast<int>(NextRandom(&seed)); break;
                case 6: v = static_cast<int>(NextRandom(&seed) & 0xffffu); break;
                case 7:
                    v = static_cast<int>(base + amplitude * std::cos(kTwoPi * c / period));
                    break;
                case 8:
                    v = static_cast<int>(base + amplitude * std::cos(kTwoPi * r / period));
                    break;
                case 9:
                    v = static_cast<int>(base + amplitude * std::cos(kTwoPi * (r + c) / period));
                    break;
                case 10: {
                    const uint32_t x = NextRandom(&seed);
                    v = static_cast<int>(base + amplitude * std::cos(kTwoPi * c / period)) +
                        static_cast<int>(x % 64u);
                    if (x % 997u == 0) v = kExtremes[x % 5u];
                    break;
                }
                case 11:
                    v = static_cast<int>(static_cast<int64_t>(a) * static_cast<int64_t>(r) +
                                         static_cast<int64_t>(b) * static_cast<int64_t>(c));
                    break;
                default: v = kExtremes[NextRandom(&seed) % 5u]; break;
            }
            img->pixels[r * w + c] = v;
        }
    }
}

// Half-resolution copy (2 x 2 means, odd edges dropped), as a pyramid level.
Image Halve(const Image& src) {
    Image out;
    out.width = src.width / 2;
    out.height = src.height / 2;
    if (out.width < 1 || out.height < 1) return Image{};
    out.pixels.resize(static_cast<size_t>(out.width) * static_cast<size_t>(out.height));
    const size_t sw = static_cast<size_t>(src.width);
    for (size_t r = 0; r < static_cast<size_t>(out.height); ++r) {
        for (size_t c = 0; c < static_cast<size_t>(out.width); ++c) {
            const int64_t s =
                int64_t{src.pixels[2 * r * sw + 2 * c]} + src.pixels[2 * r * sw + 2 * c + 1] +
                src.pixels[(2 * r + 1) * sw + 2 * c] + src.pixels[(2 * r + 1) * sw + 2 * c + 1];
            out.pixels[r * static_cast<size_t>(out.width) + c] = static_cast<int>(s / 4);
        }
    }
    return out;
}

void AppendNumber(std::string* s, int64_t v) { *s += std::to_string(v); }

// The line-list text. Generated lists aim at the image's valid ranges but
// stray past them; raw ones are any bytes.
bool MakeLineText(Reader* in, int w, int h, std::string* text) {
    const uint8_t mode = in->Byte() % 5;
    if (mode == 0) return false;  // null text
    if (mode == 1) {
        const uint8_t len = in->Byte();
        for (uint8_t i = 0; i < len; ++i) {
            const char ch = static_cast<char>(in->Byte());
            if (ch == '\0') break;
            *text += ch;
        }
        return true;
    }
    const uint8_t count = in->Byte();
    const int written = count > 205 ? 205 : count;
    AppendNumber(text, count == 255 ? -3 : count);
    *text += mode == 4 ? "\r\n" : "\n";
    // 64-bit: a side may be INT_MAX (numbers beyond the int range are text
    // like any other).
    const int64_t span = w > 0 ? w : 1;
    const int64_t rows = h > 0 ? h : 1;
    for (int k = 0; k < written && !in->Done(); ++k) {
        const uint8_t a = in->Byte();
        const uint8_t b = in->Byte();
        const uint8_t c = in->Byte();
        const bool columns = mode == 2 || (mode == 4 && (a & 1));
        if (columns) {
            const int64_t x = a * (span + 2) / 256;
            const int64_t y1 = b * (rows + 4) / 256 - 2;
            const int64_t y2 = c * (rows + 4) / 256;
            AppendNumber(text, x);
            *text += ',';
            AppendNumber(text, (c & 0x80) && (b & 1) ? x + 1 : x);
            *text += ',';
            AppendNumber(text, y1);
            *text += mode == 4 && (b & 2) ? ", " : ",";
            AppendNumber(text, y2);
        } else {
            const int64_t y = a * (rows + 2) / 256;
            const int64_t x1 = b * (span + 4) / 256 - 2;
            const int64_t x2 = c * (span + 4) / 256;
            AppendNumber(text, x1);
            *text += ',';
            AppendNumber(text, x2);
            *text += ',';
            AppendNumber(text, y);
            *text += ',';
            AppendNumber(text, (c & 0x80) && (b & 1) ? y + 1 : y);
        }
        *text += mode == 4 && (c & 1) ? "\r\n" : "\n";
    }
    return true;
}

int SelectLength(uint8_t s, int textLength) {
    switch (s) {
        case 1: return 0;
        case 2: return -1;
        case 3: return 1;
        case 4: return INT_MAX;
        case 5: return INT_MIN;
        default: return textLength;
    }
}

using State = quellmark::SequenceSnapshot;

bool IsLineResult(int r) {
    return (r >= 0 && r <= quellmark::kMaxLineSegments) || r == QUELLMARK_LINES_NO_AXIS ||
           r == QUELLMARK_LINES_NULL_TEXT || r == QUELLMARK_LINES_REFUSED ||
           r == QUELLMARK_LINES_BAD_IMAGE;
}

bool PeakInSpectrum(const GridPeak& p) {
    return std::isfinite(p.x) && std::isfinite(p.y) && p.x >= 0.0f && p.x <= 2.0f && p.y >= 0.0f &&
           p.y <= 2.0f;
}

// The image's outermost rows and columns, which line correction never writes.
bool BorderEqual(const Image& a, const std::vector<int>& before) {
    const size_t w = static_cast<size_t>(a.width);
    const size_t h = static_cast<size_t>(a.height);
    for (size_t c = 0; c < w; ++c) {
        if (a.pixels[c] != before[c] || a.pixels[(h - 1) * w + c] != before[(h - 1) * w + c]) {
            return false;
        }
    }
    for (size_t r = 0; r < h; ++r) {
        if (a.pixels[r * w] != before[r * w] || a.pixels[r * w + w - 1] != before[r * w + w - 1]) {
            return false;
        }
    }
    return true;
}

// Energy of the padded frame that the pass transforms: the image extended by
// repeating its last column and row, each sample as the float it becomes.
double FrameEnergy(const Image& img, int wp, int hp) {
    const size_t w = static_cast<size_t>(img.width);
    const size_t h = static_cast<size_t>(img.height);
    double total = 0.0;
    for (size_t r = 0; r < static_cast<size_t>(hp); ++r) {
        const int* row = img.pixels.data() + (r < h ? r : h - 1) * w;
        double rowSum = 0.0;
        for (size_t c = 0; c < static_cast<size_t>(wp); ++c) {
            const double v = static_cast<float>(row[c < w ? c : w - 1]);
            rowSum += v * v;
        }
        total += rowSum;
    }
    return total;
}

double ImageEnergy(const Image& img) {
    double total = 0.0;
    for (int v : img.pixels) total += static_cast<double>(v) * static_cast<double>(v);
    return total;
}

void CheckFilterBegin(int result, bool nullImage, int w, int h, int length, const State& before,
                      const Image* img, const std::vector<int>& pixelsBefore) {
    const State after = quellmark::TakeSequenceSnapshot();
    REQUIRE(IsLineResult(result), result);
    if (length <= 0)
        REQUIRE(result == QUELLMARK_NO_LINES, result);
    else if (nullImage || !Usable(w, h))
        REQUIRE(result == QUELLMARK_LINES_BAD_IMAGE, result);
    REQUIRE(after.sequenceState == (before.sequenceState <= 0 ? 1 : before.sequenceState), result);
    REQUIRE(after.linesPrefilled == (result > 0 ? 1 : -1), result);
    REQUIRE(std::memcmp(&after.gridPeak, &before.gridPeak, sizeof(GridPeak)) == 0, result);
    REQUIRE(after.detectionMethod == before.detectionMethod, result);
    if (img != nullptr) {
        if (result <= 0)
            REQUIRE(img->pixels == pixelsBefore, result);
        else
            REQUIRE(BorderEqual(*img, pixelsBefore), result);
    }
}

void CheckFilterEnd(int result, bool nullImage, int w, int h, bool nullText, const State& before,
                    const Image* img, const std::vector<int>& pixelsBefore) {
    const State after = quellmark::TakeSequenceSnapshot();
    REQUIRE(IsLineResult(result), result);
    const bool pending = before.linesPrefilled > 0;
    if (pending && (nullImage || !Usable(w, h) || nullText)) {
        // Refused: the repair stays pending and the sequence open.
        REQUIRE(result == (nullImage || !Usable(w, h) ? QUELLMARK_LINES_BAD_IMAGE
                                                      : QUELLMARK_LINES_NULL_TEXT),
                result);
        REQUIRE(after == before, result);
    } else {
        if (!pending) REQUIRE(result == QUELLMARK_NO_LINES, result);
        REQUIRE(result != QUELLMARK_LINES_BAD_IMAGE, result);
        REQUIRE(after.linesPrefilled == -1, result);
        REQUIRE(after.sequenceState == (before.sequenceState > 0 ? -1 : before.sequenceState),
                result);
    }
    REQUIRE(std::memcmp(&after.gridPeak, &before.gridPeak, sizeof(GridPeak)) == 0, result);
    REQUIRE(after.detectionMethod == before.detectionMethod, result);
    REQUIRE(after.lineOrientation == before.lineOrientation, result);
    if (img != nullptr) {
        if (result <= 0)
            REQUIRE(img->pixels == pixelsBefore, result);
        else
            REQUIRE(BorderEqual(*img, pixelsBefore), result);
    }
}

void CheckQuellmark(int result, bool nullImage, int w, int h, int code, const State& before,
                    const Image* img, const std::vector<int>& pixelsBefore, double frameEnergy) {
    const State after = quellmark::TakeSequenceSnapshot();
    // The argument checks, in the order Quellmark makes them.
    int expected = 0;
    if (nullImage || !Usable(w, h))
        expected = QUELLMARK_BAD_IMAGE;
    else if (w > kMaxSide || h > kMaxSide)
        expected = QUELLMARK_TOO_LARGE;
    else if (before.sequenceState <= 0)
        expected = QUELLMARK_NO_SEQUENCE;
    else if (w == kMaxSide || h == kMaxSide)
        expected = QUELLMARK_NO_PADDED_SIZE;
    if (expected != 0) {
        REQUIRE(result == expected, result);
        REQUIRE(after == before, result);
    } else {
        REQUIRE(result == QUELLMARK_FILTERED || result == QUELLMARK_NOTHING_TO_DO, result);
        const quellmark::FilterCode digits = quellmark::DecodeFilterCode(code);
        if (digits.units > 0) REQUIRE(result == QUELLMARK_FILTERED, result);
        if (digits.tens <= 0) REQUIRE(after == before, result);
        REQUIRE(after.sequenceState == 1 || after.sequenceState == 2, result);
        REQUIRE(after.linesPrefilled == before.linesPrefilled, result);
        REQUIRE(after.lineOrientation == before.lineOrientation, result);
        REQUIRE(after.detectionMethod >= 1 && after.detectionMethod <= 3, result);
        REQUIRE(PeakInSpectrum(after.gridPeak), result);
        if (result == QUELLMARK_FILTERED && img != nullptr &&
            (digits.units <= 0 || digits.hundreds <= 20)) {
            // Every gain is in [0, 1]: the image area cannot gain energy over
            // the padded frame, up to the transforms' single-precision error.
            const double out = ImageEnergy(*img);
            REQUIRE(out <= frameEnergy * (1.0 + 1e-3) + 1.0, result);
        }
    }
    if (result != QUELLMARK_FILTERED && img != nullptr) {
        REQUIRE(img->pixels == pixelsBefore, result);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quellmark::ResetSequenceState();
    Reader in(data, size);

    Image images[3];
    images[0].width = SelectSize(in.Byte());
    images[0].height = SelectSize(in.Byte());
    BoundSize(&images[0].width, &images[0].height);
    const uint8_t pixelMode = in.Byte();
    const int32_t paramA = in.Int32();
    const int32_t paramB = in.Int32();
    if (images[0].width >= 1 && images[0].height >= 1) {
        images[0].pixels.resize(static_cast<size_t>(images[0].width) *
                                static_cast<size_t>(images[0].height));
        FillPixels(&images[0], pixelMode, paramA, paramB);
        images[1] = Halve(images[0]);
        if (!images[1].pixels.empty()) images[2] = Halve(images[1]);
    }

    static const bool trace = std::getenv("QUELLMARK_FUZZ_TRACE") != nullptr;
    if (trace) {
        std::fprintf(stderr, "image %d x %d, pixel mode %d\n", images[0].width, images[0].height,
                     pixelMode % 13);
    }

    std::string textValue;
    const bool haveText = MakeLineText(&in, images[0].width, images[0].height, &textValue);
    // Exactly as long as the text and its NUL, so a read past the end shows.
    std::vector<char> textBuffer(textValue.begin(), textValue.end());
    textBuffer.push_back('\0');
    const int textLength = static_cast<int>(textValue.size());
    if (trace) {
        std::fprintf(stderr, "text %s: \"%s\"\n", haveText ? "given" : "null", textValue.c_str());
    }

    // Never read: any access to it is a heap overflow.
    std::vector<int> reservedBlock(1);
    int* reserved = reservedBlock.data() + 1;

    for (int call = 0; call < kMaxCalls && !in.Done(); ++call) {
        const uint8_t op = in.Byte();
        const int kind = op & 3;
        const int imageChoice = (op >> 2) & 3;
        const bool nullText = (op >> 4) & 1;
        const int length = SelectLength(static_cast<uint8_t>(op >> 5), textLength);
        const char* text = (nullText || !haveText) ? nullptr : textBuffer.data();

        Image* img = nullptr;
        int w = 0;
        int h = 0;
        if (imageChoice == 3) {
            w = SelectSize(in.Byte());
            h = SelectSize(in.Byte());
        } else {
            img = &images[imageChoice];
            w = img->width;
            h = img->height;
        }
        int* pixels = img != nullptr ? img->data() : nullptr;
        const bool nullImage = pixels == nullptr;
        if (nullImage) img = nullptr;
        const std::vector<int> pixelsBefore = img != nullptr ? img->pixels : std::vector<int>{};
        const State before = quellmark::TakeSequenceSnapshot();

        if (kind == 0) {
            const int result = FilterBegin(pixels, w, h, text, length, reserved);
            if (trace) {
                std::fprintf(stderr, "FilterBegin(%s, %d, %d, %s, %d) = %d\n",
                             nullImage ? "null" : "image", w, h, text ? "text" : "null", length,
                             result);
            }
            CheckFilterBegin(result, nullImage, w, h, length, before, img, pixelsBefore);
        } else if (kind == 2) {
            const int result = FilterEnd(pixels, w, h, text, length, reserved);
            if (trace) {
                std::fprintf(stderr, "FilterEnd(%s, %d, %d, %s, %d) = %d\n",
                             nullImage ? "null" : "image", w, h, text ? "text" : "null", length,
                             result);
            }
            CheckFilterEnd(result, nullImage, w, h, text == nullptr, before, img, pixelsBefore);
        } else {
            const int level = SelectLevel(in.Byte());
            const int code = SelectCode(in.Byte(), &in);
            double energy = 0.0;
            if (img != nullptr && Usable(w, h) && w < kMaxSide && h < kMaxSide) {
                energy = FrameEnergy(*img, quellmark::PaddedSizeTable[static_cast<size_t>(w)],
                                     quellmark::PaddedSizeTable[static_cast<size_t>(h)]);
            }
            const int result = Quellmark(level, pixels, w, h, code, reserved);
            if (trace) {
                std::fprintf(
                    stderr, "Quellmark(%d, %s, %d, %d, %d) = %d  peak (%g, %g) method %d\n", level,
                    nullImage ? "null" : "image", w, h, code, result, quellmark::gridPeak.x,
                    quellmark::gridPeak.y, quellmark::detectionMethod);
            }
            CheckQuellmark(result, nullImage, w, h, code, before, img, pixelsBefore, energy);
        }
        // The text is the caller's: read only.
        REQUIRE(std::memcmp(textBuffer.data(), textValue.c_str(), textValue.size() + 1) == 0, 0);
    }
    return 0;
}
