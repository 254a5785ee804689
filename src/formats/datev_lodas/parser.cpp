#include <new>
#include <utility>

#include "common/log.h"
#include "formats/datev_lodas/matching.h"
#include "formats/lodas_converter.h"
#include "platform/file.h"

namespace converter::formats {

ReadStatus LodasConverter::parse_file(const std::string& path) {
  auto read = platform::read_file(path);  // closed again before the content is examined
  if (!read.ok()) return ReadError(read.take_error());
  return parse_content(read.take_value());
}

ReadStatus LodasConverter::parse_content(platform::ByteBuffer content) {
  auto matched = datev_lodas::match_import(content.view());
  if (!matched.ok()) {
    switch (matched.error()) {
      case ReadError::Kind::BeraternummerNotFound: return ReadError::beraternummer_not_found();
      case ReadError::Kind::MandantennummerNotFound: return ReadError::mandantennummer_not_found();
      default: return ReadError::bewegungsdaten_not_found();
    }
  }
  const datev_lodas::ImportParts& parts = matched.value();

  // The header and the body are filed as slices of the buffer the file was
  // read into, which stays alive as long as either is filed: no copy of a
  // large file is ever made. Together they cover nearly the whole file, so
  // little is kept that is not needed (only a header whose group exists
  // already). The number texts are tiny; a shortage there skips the file
  // like a buffer that cannot be allocated.
  GroupKey key;
  try {
    key.beraternummer = std::string(parts.beraternummer);
    key.mandantennummer = std::string(parts.mandantennummer);
  } catch (const std::bad_alloc&) {
    return ReadError(platform::IoError::from_kind(platform::ErrorKind::OutOfMemory));
  }
  const char* bytes = content.data.get();
  const std::shared_ptr<const void> owner(std::move(content.data), bytes);
  key.header = Bytes(owner, parts.header);
  Bytes body(owner, parts.body);

  log::info(log::kDatevLodasTarget, "    Found {} entries", entry_count(parts.body));
  insert_or_append(std::move(key), std::move(body));
  return {};
}

}  // namespace converter::formats
