#include "Logging/LogBuilder.h"

namespace ETWLogging {

// The back ends this build carries. A kind without a maker is not available: the
// builder then creates no back end and logging stays off.
LogBackEndMakers DefaultLogBackEndMakers() {
    return {};
}

}  // namespace ETWLogging
