// Warnings about a defective-line list, the same in every front end: the
// library says only how many entries it accepted, so a list with an entry it
// skips (malformed, or out of its reach) would otherwise be corrected in part
// without a word. Each entry is put to the library's own parser on its own,
// at its own place in the text, so a warning can never disagree with what
// the library reads.
#ifndef QUELLMARK_HOST_LINE_WARNINGS_H
#define QUELLMARK_HOST_LINE_WARNINGS_H

#include <string>
#include <vector>

namespace quellmark_host {

// One line each, without a prefix: the count refused (the whole list is
// then ignored), entries the library never reaches, entries that are no
// x1,x2,y1,y2 line along a column or a row of any image. Empty for a list the
// library reads whole. Entries outside a particular image are that image's
// business (FilterBegin's status says it).
std::vector<std::string> LineListWarnings(const std::string& lines);

}  // namespace quellmark_host

#endif  // QUELLMARK_HOST_LINE_WARNINGS_H
