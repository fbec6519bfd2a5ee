// FolderNotifier: change notifications for the entries of one folder (the
// folder itself, not its sub-folders), used by the screenshot monitor.
// Linux: inotify (linux/folder_notifier_linux.cpp). Windows:
// ReadDirectoryChangesW on a handle to the folder.
//
// Pull model, like a channel: after Watch, one consumer thread calls Next() in
// a loop; it blocks until the next notification and answers none once the
// notifier is closed (by Close, or because the system stopped delivering after
// an error it has just reported). Close may be called from any thread, any
// number of times, and wakes a blocked Next. Watch and Next are for that one
// consumer; the object may be destroyed only when no call is running.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/error.h"

namespace skelda::platform {

// One change of one entry. More than one flag may be set.
struct FolderEvent {
  std::string path;      // the watched folder, a separator, the entry's name
  bool created = false;  // the entry appeared (created or moved in)
  bool written = false;  // its content was written
  bool other = false;    // removed, moved away, attributes changed
};

// A failure of the notifier. Delivery goes on unless Next answers none next.
struct FolderError {
  core::Error error;
  // The system dropped notifications (its queue overflowed): changes may have
  // been missed, so the consumer should look at the folder again.
  bool events_lost = false;
};

using FolderNotification = std::variant<FolderEvent, FolderError>;

class FolderNotifier {
 public:
  virtual ~FolderNotifier() = default;
  // Starts watching `folder`. Only one folder per notifier.
  virtual core::Status Watch(const std::string& folder) = 0;
  // The next notification; none once closed.
  virtual std::optional<FolderNotification> Next() = 0;
  // Stops delivery and wakes a blocked Next.
  virtual void Close() = 0;
};

// The path a notifier reports for `name` in the watched `folder`: the folder as
// given, then the system's separator ("\\" on Windows, "/" elsewhere) unless it
// ends in a separator already. A rescan of the folder names its files this way
// too, so one file always has one path.
std::string NotifiedPath(const std::string& folder, const std::string& name);

// Creates notifiers; components receive one so tests can hand in a fake.
using FolderNotifierFactory = std::function<core::Result<std::shared_ptr<FolderNotifier>>()>;

// The operating system's notifier.
core::Result<std::shared_ptr<FolderNotifier>> NewFolderNotifier();

}  // namespace skelda::platform
