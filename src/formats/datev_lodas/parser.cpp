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
  auto parsed = parse_content(read.take_value(), path);
  if (!parsed.ok()) return parsed.take_error();
  return {};
}

Result<FiledBody, ReadError> LodasConverter::parse_content(platform::ByteBuffer content, std::string_view place) {
  auto matched = datev_lodas::match_import(content.view());
  if (!matched.ok()) {
    switch (matched.error()) {
      case ReadError::Kind::BeraternummerNotFound: return ReadError::beraternummer_not_found();
      case ReadError::Kind::MandantennummerNotFound: return ReadError::mandantennummer_not_found();
      default: return ReadError::bewegungsdaten_not_found();
    }
  }
  const datev_lodas::ImportParts& parts = matched.value();

  // The header and the body are filed as slices of one buffer that stays
  // alive as long as either is filed. A large file keeps the buffer it was
  // read into: no copy of it is ever made. A small one is copied into the
  // arena, where thousands of them share a few large blocks, and its own
  // buffer goes back to the heap for the files read next. Header and body
  // together cover nearly the whole file, so little is kept that is not
  // needed (only a header whose group exists already). The number texts are
  // tiny; a shortage there skips the file like a buffer that cannot be
  // allocated.
  GroupKey key;
  try {
    key.beraternummer = std::string(parts.beraternummer);
    key.mandantennummer = std::string(parts.mandantennummer);
  } catch (const std::bad_alloc&) {
    return ReadError(platform::IoError::from_kind(platform::ErrorKind::OutOfMemory));
  }
  const char* const start = content.data.get();
  const char* base = start;
  std::shared_ptr<const void> owner;
  if (auto packed = arena_.copy(content.view())) {
    base = packed->bytes.data();
    owner = std::move(packed->owner);
  } else {
    owner = std::shared_ptr<const void>(std::move(content.data), start);
  }
  const auto slice = [&](std::string_view part) {
    return Bytes(owner, std::string_view(base + (part.data() - start), part.size()));
  };
  key.header = slice(parts.header);
  Bytes body = slice(parts.body);

  const std::string_view view = body.view();  // moving `body` leaves its bytes where they are
  const Filing filed = file_body(std::move(key), std::move(body), place);
  log::info(log::kDatevLodasTarget, "    Found {} entries", filed.entries);
  return FiledBody{filed.key, view};
}

}  // namespace converter::formats
