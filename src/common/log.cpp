/*
 * Finds loggers in spdlog's registry by name, and flushes the sinks of the driver's logger before
 * forcing those that are a DurableOutput to the storage device.
 */
#include "common/log.h"

#include <string>

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

namespace converter::log {

std::shared_ptr<spdlog::logger> logger_for(std::string_view target) { return spdlog::get(std::string(target)); }

void force_to_disk() {
  // The three loggers share their outputs.
  const auto logger = logger_for(kDriverTarget);
  if (!logger) return;
  for (const auto& sink : logger->sinks()) {
    sink->flush();
    if (auto* durable = dynamic_cast<DurableOutput*>(sink.get())) durable->force_to_disk();
  }
}

}  // namespace converter::log
