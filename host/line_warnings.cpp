// The line-list warnings of host/line_warnings.h. The entries sit after the
// line feeds of the text; what the library makes of entry k is asked of its
// parser on copies of the text in which the entries before k are masked
// (each character but the line feeds replaced by one the parser stops at), so
// entry k stays at its own offset and is read as the library reads it, line
// feeds and all:
// - reached: with entry k and what follows replaced by an entry valid on any
//   large image, the parser accepts an entry;
// - accepted: the parser accepts more entries, for columns or for rows of
//   the largest image, with entry k as written than with entry k masked.
#include "host/line_warnings.h"

#include <climits>
#include <cstddef>
#include <cstdlib>

#include "lines/lines.h"

namespace quellmark_host {
namespace {

constexpr const char* kAnyImageEntry = "2,2,0,0";
constexpr char kMask = 'x';
// Of the text, the parser reads at most LineListByteBound(kMaxLineSegments)
// characters of line feeds and then the entry after the last; an entry longer than this margin
// has numbers that saturated long before.
constexpr std::size_t kReadMargin = 4096;

int AcceptedCount(const std::string& text, int orientation) {
    quellmark::LineSegment segments[quellmark::kMaxLineSegments];
    int count = 0;
    if (quellmark::ParseLineList(text.c_str(), segments, &count, orientation, INT_MAX, INT_MAX) !=
        1)
        return 0;
    return count;
}

}  // namespace

std::vector<std::string> LineListWarnings(const std::string& lines) {
    std::vector<std::string> warnings;
    std::string text = lines.substr(0, lines.find('\0'));
    // The count the library takes; it refuses a list whose count is no
    // number of 1 .. 200 outright.
    quellmark::LineSegment probe[quellmark::kMaxLineSegments];
    int ignored = 0;
    if (quellmark::ParseLineList(text.c_str(), probe, &ignored, quellmark::kVerticalLines, INT_MAX,
                                 INT_MAX) == -1) {
        warnings.push_back("the first line must give the number of entries, 1 to " +
                           std::to_string(quellmark::kMaxLineSegments) + "; the list is ignored");
        return warnings;
    }
    const int count = static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
    const std::size_t readable =
        quellmark::LineListByteBound(quellmark::kMaxLineSegments) + kReadMargin;
    if (text.size() > readable) text.resize(readable);
    std::size_t start = text.find('\n');  // the line feed before entry k
    std::string masked = text.substr(0, start == std::string::npos ? text.size() : start + 1);
    for (int k = 1; k <= count; ++k) {
        if (start == std::string::npos ||
            AcceptedCount(masked + kAnyImageEntry, quellmark::kVerticalLines) == 0) {
            warnings.push_back(
                "entries " + std::to_string(k) + " to " + std::to_string(count) +
                " lie beyond what the library reads of a list of " + std::to_string(count) +
                " and are ignored; put one entry per line, without spaces or comments");
            return warnings;
        }
        const std::size_t end = text.find('\n', start + 1);
        const std::size_t length = (end == std::string::npos ? text.size() : end) - start - 1;
        const std::string entry = text.substr(start + 1, length);
        const std::string after = end == std::string::npos ? std::string() : text.substr(end);
        const std::string asWritten = masked + text.substr(start + 1);
        const std::string withoutIt = masked + std::string(length == 0 ? 1 : length, kMask) + after;
        bool accepted = false;
        for (int orientation : {quellmark::kVerticalLines, quellmark::kHorizontalLines})
            accepted = accepted || AcceptedCount(asWritten, orientation) >
                                       AcceptedCount(withoutIt, orientation);
        if (!accepted) {
            warnings.push_back("entry " + std::to_string(k) + " (\"" + entry +
                               "\") is no x1,x2,y1,y2 line along a column or a row and is ignored");
        }
        masked += std::string(length, kMask);
        if (end != std::string::npos) masked += '\n';
        start = end;
    }
    return warnings;
}

}  // namespace quellmark_host
