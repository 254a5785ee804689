#include <new>

#include "common/log.h"
#include "formats/datev_lodas/matching.h"
#include "formats/lodas_converter.h"
#include "platform/file.h"

namespace converter::formats {

ReadStatus LodasConverter::parse_file(const std::string& path) {
  platform::ByteBuffer content;
  {
    auto file = platform::File::open_read(path);
    if (!file.ok()) return ReadError(file.take_error());
    auto read = file.value().read_all();
    if (!read.ok()) return ReadError(read.take_error());
    content = read.take_value();
  }  // closed here, before the content is examined

  auto matched = datev_lodas::match_import(content.view());
  if (!matched.ok()) {
    switch (matched.error()) {
      case ReadError::Kind::BeraternummerNotFound: return ReadError::beraternummer_not_found();
      case ReadError::Kind::MandantennummerNotFound: return ReadError::mandantennummer_not_found();
      default: return ReadError::bewegungsdaten_not_found();
    }
  }
  const datev_lodas::ImportParts& parts = matched.value();

  // A body that is most of the file keeps the file's buffer alive and is
  // filed as a slice of it (so is the header then), which saves copying large
  // files. A small body is copied out so that the rest of the buffer can go.
  // A copy may not fit where the file itself just did: that is the same
  // shortage as a buffer that cannot be allocated, and the file is skipped
  // the same way instead of ending the run.
  GroupKey key;
  Bytes body;
  try {
    key.beraternummer = std::string(parts.beraternummer);
    key.mandantennummer = std::string(parts.mandantennummer);
    if (parts.body.size() >= content.size / 2) {
      std::shared_ptr<const void> owner(content.data, content.data.get());
      key.header = Bytes(owner, parts.header);
      body = Bytes(std::move(owner), parts.body);
    } else {
      key.header = Bytes(parts.header);
      body = Bytes(parts.body);
    }
  } catch (const std::bad_alloc&) {
    return ReadError(platform::IoError::from_kind(platform::ErrorKind::OutOfMemory));
  }

  log::info(log::kDatevLodasTarget, "    Found {} entries", entry_count(parts.body));
  insert_or_append(std::move(key), std::move(body));
  return {};
}

}  // namespace converter::formats
