// Files of the operating system. Paths are byte strings: raw bytes on POSIX,
// WTF-8 (UTF-8 that may hold unpaired surrogates) on Windows, so that every
// name that a folder listing yields can be opened again exactly. On Windows
// a path reaches the system as a full path (a relative one joined to the
// working folder) whose names are taken as they stand: "nul.txt" is a file,
// not a device, and a folder name that ends in a dot or a blank keeps it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/io_error.h"

namespace converter::platform {

// An immutable byte buffer of a known size, owned through shared pointers so
// that slices of it can outlive the code that read it.
struct ByteBuffer {
  std::shared_ptr<char[]> data;
  std::size_t size = 0;

  std::string_view view() const { return {data.get(), size}; }
};

// An exclusive lock on a range of bytes of an open File, from
// File::try_lock_range(). Move-only. A held lock is released when the object
// dies, which must happen before its File closes (closing the file releases
// it too, but on Windows possibly only some time later).
class RangeLock {
 public:
  enum class State : std::uint8_t {
    Held,           // this object holds the lock
    HeldElsewhere,  // another open of the file holds a lock on the range
    Unavailable,    // the system cannot lock this file (a file system without byte-range locks) or
                    // refused for another reason: nothing is locked
  };

  RangeLock() = default;  // Unavailable
  ~RangeLock();
  RangeLock(RangeLock&& other) noexcept;
  RangeLock& operator=(RangeLock&& other) noexcept;
  RangeLock(const RangeLock&) = delete;
  RangeLock& operator=(const RangeLock&) = delete;

  State state() const { return state_; }

 private:
  friend class File;
  RangeLock(State state, std::intptr_t handle, std::uint64_t offset, std::uint64_t length)
      : state_(state), handle_(handle), offset_(offset), length_(length) {}
  // Per platform: releases a held lock.
  void release() noexcept;

  State state_ = State::Unavailable;
  std::intptr_t handle_ = -1;
  std::uint64_t offset_ = 0;
  std::uint64_t length_ = 0;
};

// An open file. Move-only; the handle is closed when the object dies.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens an existing file for reading only. Other processes may read, write
  // and delete the file while it is open (Windows sharing modes). On Windows
  // only a file on a disk is taken: anything else (a device, a pipe) fails
  // the open with not_a_regular_file(); and an open that fails for a sharing
  // or lock violation (another program holds the file without sharing it
  // for reading: an export still being written, a virus scanner) is tried
  // again as OnLock::Wait does, for up to about 2 seconds, before it fails
  // with that error. Access denied is not waited for here.
  static Result<File, IoError> open_read(std::string_view path);

  // Opens a file for writing only: creates it when missing, truncates it to
  // length 0 when present; no append, no exclusive creation. Other processes
  // may read, write and delete it while it is open. A symbolic link (or a
  // reparse point on Windows) at `path` is never followed: the open fails
  // with the system's error instead. The open never waits (for the reader of
  // a FIFO, say), and only a regular file is taken: anything else at `path`
  // fails the open, with the system's error or with not_a_regular_file().
  //
  // Brief locks (Windows): virus scanners, search indexers and sync clients
  // open a file that was just written for a moment without sharing it. With
  // OnLock::Wait an open that fails for a sharing or lock violation, or for
  // access denied to a file that is neither read-only nor a folder, is tried
  // again after short pauses for up to about 2 seconds in all before it
  // fails with that error; with OnLock::Fail it fails at once (log.txt,
  // which is opened again for every record while it cannot be). POSIX
  // systems have no such locks.
  enum class OnLock : std::uint8_t { Wait, Fail };
  static Result<File, IoError> create_for_write(std::string_view path, OnLock on_lock = OnLock::Wait);

  // Opens an existing file for writing as create_for_write() does, but
  // neither creates nor truncates it: the check that replace_file() may put
  // another file in its place. Fails where create_for_write() would, and
  // where replacing would be refused: on Windows the open asks for delete
  // access too (ReplaceFileW needs it), so that a file that another program
  // holds open without sharing delete access (the C runtime's fopen, many
  // viewers) fails it with a sharing violation, after the lock wait; on
  // POSIX it fails with EPERM in a folder with the sticky bit when the
  // process owns neither the file nor the folder and lacks the privilege
  // that overrides the rule (CAP_FOWNER), as a rename over the file would.
  // The right to create files in the folder, which a rename needs too, is
  // not checked. Fails with a NotFound error when nothing is at `path`.
  static Result<File, IoError> open_existing_for_write(std::string_view path, OnLock on_lock = OnLock::Wait);

  // Opens a file for writing exactly as create_for_write() does, creating it
  // when missing, but keeps its content: nothing is cut before the caller
  // calls truncate(), so that a file that must first be locked
  // (try_lock_range()) is not changed by an open that the lock then refuses.
  static Result<File, IoError> open_or_create_for_write(std::string_view path, OnLock on_lock = OnLock::Wait);

  // Cuts the file to length 0 and moves the position to its start. Fails
  // with the system's error.
  Status<IoError> truncate();

  // Takes an exclusive lock on the `length` bytes from `offset` on, without
  // waiting, for as long as the returned RangeLock lives (see there). Such a
  // lock binds every other open of the file, in this process or another,
  // and on a file share on other machines too: an open-file-description lock
  // (fcntl F_OFD_SETLK) on Linux, LockFileEx on Windows. On Linux it binds
  // only others that ask for such locks; on Windows it is mandatory, and no
  // other handle may read or write the locked bytes. The range may lie
  // beyond the end of the file.
  RangeLock try_lock_range(std::uint64_t offset, std::uint64_t length);

  // Reads from the current position to end of file into one buffer, sized
  // from the file's length where the platform reports one. Interrupted reads
  // are repeated. A buffer that cannot be allocated gives an OutOfMemory
  // error instead of ending the process. Buffers of a few MiB and more get
  // transparent huge pages where the system offers them.
  Result<ByteBuffer, IoError> read_all();
  // The same with the length already asked for by remaining_size_hint().
  Result<ByteBuffer, IoError> read_all(std::size_t size_hint);

  // The bytes from the current position to the end of the file where the
  // system tells (0 when it does not). Only a hint: the file may change.
  Result<std::size_t, IoError> remaining_size_hint();

  // A buffer of `size` bytes (at least one) as read_all() allocates it, or
  // nullptr when there is no memory for it. Per platform.
  static std::shared_ptr<char[]> allocate(std::size_t size);

  // Hands every byte to the operating system, repeating short writes and
  // interrupted ones. A write that reports 0 bytes gives the write-zero
  // error. An empty piece issues no write.
  Status<IoError> write_all(std::string_view bytes);

  // Gives this file the permission bits (read, write, execute for owner,
  // group and others) of `other` on POSIX. Does nothing on Windows, where
  // replace_file() keeps the attributes and security of the replaced file.
  Status<IoError> take_permissions_of(const File& other);

  // Forces the file's data, and what is needed to read it back (its length),
  // from the system's cache to the storage device (fdatasync on POSIX,
  // FlushFileBuffers on Windows), so that a power cut or a crash of the
  // system afterwards leaves these bytes in the file. Fails with the
  // system's error (a file server or a disk may report a failed write only
  // here). A file system that cannot force data at all (it reports the call
  // as unsupported or invalid for this file) counts as success: there is
  // nothing more to be done there.
  Status<IoError> sync_data();

  // Closes the file and returns the system's error of the close: some file
  // systems (file servers) report failed writes only there. The file is
  // closed afterwards in either case. Closing a closed file succeeds.
  Status<IoError> close_checked();

  bool is_open() const;

 private:
  // A file descriptor on POSIX, a HANDLE on Windows; -1 when closed.
  using NativeHandle = std::intptr_t;
  static constexpr NativeHandle kClosed = -1;
  explicit File(NativeHandle handle) : handle_(handle) {}
  void close() noexcept;
  // Per platform: create_for_write() (`create` true) and
  // open_existing_for_write() (`create` false); with `truncate` false
  // open_or_create_for_write().
  static Result<File, IoError> open_write(std::string_view path, bool create, OnLock on_lock, bool truncate = true);
  // Per platform: one read of at most `size` bytes (0 at end of file),
  // interrupted reads repeated.
  Result<std::size_t, IoError> read_some(char* data, std::size_t size);

  NativeHandle handle_ = kClosed;
};

// Opens the file at `path` for reading (as File::open_read) and reads it
// whole (as File::read_all); the file is closed before this returns.
Result<ByteBuffer, IoError> read_file(std::string_view path);

// Whether anything exists under `path`, following symbolic links. A failing
// test counts as "no".
bool path_exists(std::string_view path);

// Puts the closed file `source` in the place of `target` (both in the same
// folder) in one step: `target` names its old file or the whole of `source`,
// never anything in between; `source` is gone afterwards. `target_exists`
// tells how: on Windows ReplaceFileW for an existing target (it keeps the
// target's attributes and security), MoveFileExW with write-through for a
// new one; on POSIX a rename either way. Fails with the system's error,
// leaving both names as they were. The data of `source` must have been
// forced to the disk before (File::sync_data()), so that a crash of the
// system leaves `target` with its old or its new content; the new name
// itself is forced by sync_folder(). On Windows brief locks are waited for
// as by File::OnLock::Wait; the old file is kept under the backup name
// (replace_backup_name()) while ReplaceFileW works and removed afterwards,
// so that a replacement that breaks off halfway can be completed or undone:
// `target` then names the new file, or the old one again, and the error is
// returned. Only when undoing fails too does the old file stay under that
// name (and the new one under `source`).
Status<IoError> replace_file(std::string_view source, std::string_view target, bool target_exists);

// The name under which replace_file() keeps the old file of an existing
// `target` while it works: `target` + ".previous" on Windows; empty on
// POSIX, where a rename needs none. A file under that name (left by a run
// that was killed while it replaced `target`) is in the way: the caller
// removes it before replace_file(), which would otherwise fail on it when
// another program holds it.
std::string replace_backup_name(std::string_view target);

// Forces the entries of the folder `path` (names created, renamed or
// removed in it) to the storage device: fsync of the folder on POSIX,
// FlushFileBuffers on a handle of the folder on Windows. Fails with the
// system's error, also where the system refuses to flush a folder (a file
// system that cannot, access denied on a share).
Status<IoError> sync_folder(std::string_view path);

// Removes the file at `path`; a symbolic link is removed, not its target.
// Fails with the system's error (for a folder, too). Brief locks are waited
// for as by File::OnLock::Wait (not for a read-only file or a folder).
Status<IoError> remove_file(std::string_view path);

// Makes sure the folder `path` exists (creating it with missing parents) and
// examines it. Fails with the system's error when it cannot be created or
// examined; `is_directory` tells whether it is a folder.
struct DirectoryCheck {
  bool is_directory = false;
};
Result<DirectoryCheck, IoError> ensure_directory(std::string_view path);

}  // namespace converter::platform
