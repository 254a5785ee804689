/*
 * Names differing only in case count as different files here.
 */
#include "platform/file_names.h"

namespace converter::platform {

bool file_names_ignore_case() { return false; }

}  // namespace converter::platform
