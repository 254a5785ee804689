#include "common/log.h"

#include <string>

#include <spdlog/spdlog.h>

namespace converter::log {

std::shared_ptr<spdlog::logger> logger_for(std::string_view target) { return spdlog::get(std::string(target)); }

}  // namespace converter::log
