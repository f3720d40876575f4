// `quellmark demo`: placeholder until the phantom lands.
#include "commands.h"

namespace quellmark_tool {
int RunDemo(const DemoOptions&) {
    PrintError("demo: not built yet");
    return kExitFailure;
}
}  // namespace quellmark_tool
