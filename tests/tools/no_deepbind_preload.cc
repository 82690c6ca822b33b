// libzud_no_deepbind.so: preloaded (ahead of the sanitizer runtime) into a PHP
// that loads an extension built with AddressSanitizer.  PHP opens extensions
// with RTLD_DEEPBIND, which the sanitizer runtime refuses because a deep-bound
// library would bypass its interceptors; this dlopen drops that flag and
// hands the call on.  Test use only (tests/phpt/run_asan.sh).
#include <dlfcn.h>

extern "C" void* dlopen(const char* file, int mode) {
  using DlopenFn = void* (*)(const char*, int);
  static const DlopenFn next = reinterpret_cast<DlopenFn>(dlsym(RTLD_NEXT, "dlopen"));
  return next(file, mode & ~RTLD_DEEPBIND);
}
