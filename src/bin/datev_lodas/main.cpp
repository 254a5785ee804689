#include <exception>
#include <string>

#include "bin/datev_lodas/driver.h"
#include "platform/system.h"

int main() {
  converter::platform::harden_process();
  converter::platform::prepare_process();
  // Before anything is read or written, log.txt included: a refused folder
  // is left as it was found.
  if (const auto refusal = converter::platform::working_folder_refusal()) {
    (void)converter::platform::write_stderr("Error: " + *refusal + "\n");
    return 1;
  }
  try {
    return converter::run();
  } catch (const std::exception& e) {
    (void)converter::platform::write_stderr(std::string("Error: unexpected failure: ") + e.what() + "\n");
  } catch (...) {
    (void)converter::platform::write_stderr("Error: unexpected failure\n");
  }
  return 1;
}
