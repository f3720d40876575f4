// Placeholder until the line correction lands: it refuses every request
// with -1 and changes nothing.
#include "lines/lines.h"

namespace quellmark {

int CorrectLines(int*, int, int, const char*, int, int) { return -1; }

}  // namespace quellmark
