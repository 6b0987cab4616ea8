// Version texts of a build that set neither.
#include "version/version.h"

namespace version {
const char* const Version = "";
const char* const BuildDate = "";
}  // namespace version
