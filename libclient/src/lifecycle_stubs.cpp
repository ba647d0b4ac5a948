// Placeholders for modules that have not landed yet. Each module that implements one of these
// removes it from this file.
#include "lifecycle.h"

namespace qelvo {


}  // namespace qelvo
