// Build-time version texts. Constant for the life of the process.
#pragma once

namespace version {

// The release name (the project version, MAJOR.MINOR.PATCH), empty when the
// build set none.
extern const char* const Version;
// The build's UTC date, empty when the build set none.
extern const char* const BuildDate;

}  // namespace version
