#pragma once
// Included before any RapidJSON header by every file of this folder (and by the tests and
// benchmarks that use RapidJSON directly), so that all of them agree on one configuration.
//
// RapidJSON reports misuse (a member lookup on a non-object, a lone surrogate handed to its
// UTF-16 encoder, ...) through RAPIDJSON_ASSERT, which by default aborts the process. Here
// it throws JsonMisuse instead: the JSON classes turn it into a refused operation, and a test
// sees it as a failure instead of undefined behaviour.

#include <stdexcept>

namespace Tarsel {
namespace internal {

class JsonMisuse : public std::logic_error {
  public:
    explicit JsonMisuse(const char* what) : std::logic_error(what) {}
};

}  // namespace internal
}  // namespace Tarsel

#ifdef RAPIDJSON_ASSERT
#error "RapidJsonConfig.h must come before any RapidJSON header"
#endif
#define RAPIDJSON_ASSERT(x) \
    ((x) ? static_cast<void>(0) : throw ::Tarsel::internal::JsonMisuse("RapidJSON assertion: " #x))
