/*
 * Turns a ReadError into text: display() gives a short message, debug() the variant's name.
 */
#include "formats/read_error.h"

namespace converter::formats {

std::string_view ReadError::display() const {
  switch (kind_) {
    case Kind::IoError: return "IoError occurred";
    case Kind::BeraternummerNotFound: return "Beraternummer not found";
    case Kind::MandantennummerNotFound: return "Mandantennummer not found";
    case Kind::BewegungsdatenNotFound: return "Bewegungsdaten not found";
  }
  return {};
}

std::string ReadError::debug() const {
  switch (kind_) {
    // `io_` needs no test here: the constructor that takes an I/O error sets this kind and fills
    // `io_` together, and the factories use the other kinds.
    case Kind::IoError: return "IoError(" + io_->debug() + ")";
    case Kind::BeraternummerNotFound: return "BeraternummerNotFound";
    case Kind::MandantennummerNotFound: return "MandantennummerNotFound";
    case Kind::BewegungsdatenNotFound: return "BewegungsdatenNotFound";
  }
  return {};
}

}  // namespace converter::formats
