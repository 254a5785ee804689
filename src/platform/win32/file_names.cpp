/*
 * File names that differ only in case count as the same here.
 */
#include "platform/file_names.h"

namespace converter::platform {

bool file_names_ignore_case() { return true; }

}  // namespace converter::platform
