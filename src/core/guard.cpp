#include "core/guard.h"

#include <cstdio>

namespace tv {

void report_internal_error(const char* where, const char* what) noexcept {
  // stdio, not a stream or fmt: this must not throw, also not when stderr
  // is closed.
  std::fprintf(stderr, "internal error in %s: %s\n", where ? where : "?", what ? what : "?");
}

}  // namespace tv
