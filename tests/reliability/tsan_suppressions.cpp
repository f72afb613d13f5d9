// The image library is not built with ThreadSanitizer: the hand-offs between
// its own worker threads, which run while the fixtures write their images,
// are invisible to the sanitizer and read as races. Only that library is
// left out; everything of ours stays checked.
#include "watchdog.h"

#if LATTIFOLD_THREAD_SANITIZER
extern "C" const char* __tsan_default_suppressions() {
    return "race:libOpenImageIO_Util.so\n"
           "race:libOpenImageIO.so\n"
           "called_from_lib:libOpenImageIO_Util.so\n"
           "called_from_lib:libOpenImageIO.so\n";
}
#endif
