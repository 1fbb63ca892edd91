#pragma once
// The JSON classes report through their results only: a failed allocation or a RapidJSON
// assertion (JsonMisuse) inside an operation becomes a refused operation, never an
// exception in the caller.

namespace Tarsel {
namespace internal {

template <typename Work>
bool shielded(Work&& work) noexcept {
    try {
        return work();
    } catch (...) {
        return false;
    }
}

template <typename Work>
void shieldedVoid(Work&& work) noexcept {
    try {
        work();
    } catch (...) {
    }
}

}  // namespace internal
}  // namespace Tarsel
