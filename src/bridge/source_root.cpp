// The folder of the source tree this module was built from; the build sets it for this file
// alone, so no other file depends on where the tree lies.
#ifndef TAMRIX_SOURCE_ROOT
#define TAMRIX_SOURCE_ROOT ""
#endif

namespace bridge {

extern const char *const kSourceRoot;
const char *const kSourceRoot = TAMRIX_SOURCE_ROOT;

} // namespace bridge
