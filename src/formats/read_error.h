// The error type of reading and writing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/io_error.h"

namespace converter::formats {

// A plain value, moved from the operation that raises it to the caller that
// handles it. Variants in declaration order; only IoError carries data (the
// I/O error, unchanged, without a path or other context).
class ReadError {
 public:
  enum class Kind : std::uint8_t {
    IoError,
    BeraternummerNotFound,
    MandantennummerNotFound,
    BewegungsdatenNotFound,
  };

  // Wraps an I/O error into IoError.
  ReadError(platform::IoError io) : kind_(Kind::IoError), io_(std::move(io)) {}  // NOLINT(google-explicit-constructor)
  static ReadError beraternummer_not_found() { return ReadError(Kind::BeraternummerNotFound); }
  static ReadError mandantennummer_not_found() { return ReadError(Kind::MandantennummerNotFound); }
  static ReadError bewegungsdaten_not_found() { return ReadError(Kind::BewegungsdatenNotFound); }

  Kind kind() const { return kind_; }

  // "IoError occurred", "Beraternummer not found", ...
  std::string_view display() const;
  // "BeraternummerNotFound", ... and for IoError "IoError(<the I/O error's debug form>)".
  std::string debug() const;
  // The wrapped I/O error of IoError; nullptr for the other variants.
  const platform::IoError* cause() const { return io_ ? &*io_ : nullptr; }

 private:
  explicit ReadError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::optional<platform::IoError> io_;
};

using ReadStatus = Status<ReadError>;

}  // namespace converter::formats
