/*
 * Walks a folder tree step by step, with a stack of levels in place of recursion. Each call of
 * next() returns one entry or error from the deepest level, and a folder's entry pushes a new
 * level, so its contents come before its remaining siblings. A level reads from its open listing
 * or, once that was closed to save descriptors, from the entries kept in memory.
 */
#include <utility>

#include "platform/dir.h"

namespace converter::platform {

std::string DirWalker::Error::display() const { return path + ": " + error.display(); }

DirWalker::DirWalker(std::string root) : root_(std::move(root)) {}

std::size_t DirWalker::open_listings() const {
  std::size_t n = 0;
  for (const Level& level : stack_)
    if (level.listing) ++n;
  return n;
}

void DirWalker::buffer_oldest_open_level() {
  // The stack runs from the root down, so the first open listing is the oldest, and the one that
  // is needed again last.
  for (Level& level : stack_) {
    if (!level.listing) continue;
    for (;;) {
      auto step = level.listing->next();
      if (!step.ok()) {
        // Kept until the buffered entries are used up, so that the error shows at the same point
        // of the walk as without buffering.
        level.buffered_error = step.take_error();
        break;
      }
      if (!step.value()) break;
      level.buffered.push_back(std::move(*step.value()));
    }
    level.listing.reset();
    return;
  }
}

void DirWalker::push_level(const std::string& path, std::size_t depth) {
  // Room is made before the open, so the new listing is at most number kMaxOpenListings.
  if (open_listings() >= kMaxOpenListings) buffer_oldest_open_level();
  auto listing = DirListing::open(path);
  if (!listing.ok()) {
    // No level is pushed; the following call of next() reports this, right after the folder's own
    // entry.
    pending_error_ = Error{path, listing.take_error()};
    return;
  }
  stack_.push_back(Level{path, depth, listing.take_value(), {}, std::nullopt});
}

std::optional<Result<DirWalker::Entry, DirWalker::Error>> DirWalker::next() {
  using Step = Result<Entry, Error>;
  if (!root_done_) {
    root_done_ = true;
    push_level(root_, 1);
    return Step(Entry{root_, root_, EntryType::Directory, 0});
  }
  if (pending_error_) {
    Error error = std::move(*pending_error_);
    pending_error_.reset();
    return Step(std::move(error));
  }
  while (!stack_.empty()) {
    Level& top = stack_.back();
    std::optional<ListedEntry> listed;
    if (top.listing) {
      auto step = top.listing->next();
      if (!step.ok()) {
        // With no listing, buffer or buffered error left, the next call pops this level and goes
        // on with its parent.
        top.listing.reset();  // a broken listing ends its level
        return Step(Error{top.path, step.take_error()});
      }
      listed = std::move(step.value());
      if (!listed) top.listing.reset();
    } else if (!top.buffered.empty()) {
      listed = std::move(top.buffered.front());
      top.buffered.pop_front();
    } else if (top.buffered_error) {
      Error error{top.path, std::move(*top.buffered_error)};
      top.buffered_error.reset();
      return Step(std::move(error));
    }
    if (!listed) {
      stack_.pop_back();
      continue;
    }
    Entry entry;
    entry.path.reserve(top.path.size() + 1 + listed->name.size());
    entry.path.append(top.path).push_back(path_separator());
    entry.path.append(listed->name);
    entry.name = std::move(listed->name);
    entry.type = listed->type;
    entry.depth = top.depth;
    if (entry.type == EntryType::Directory) {
      // The folder is reported now and its contents come next. `top` may be
      // invalidated by the push.
      push_level(entry.path, entry.depth + 1);
    }
    return Step(std::move(entry));
  }
  return std::nullopt;
}

}  // namespace converter::platform
