// Setup assistance: the bound methods that find, choose, inspect and open the game's folders.
#include <cstdlib>

#include "app/app.h"
#include "platform/fs.h"
#include "setup/setup.h"

namespace skelda::app {

namespace {

using bridge::Arg;
using bridge::Reply;
using core::Json;
using core::Result;

// Built once on first use and shared by every method below that inspects a folder or a chosen
// screenshot; a function-local static is initialised safely even when the first calls come from
// several threads.
const position::Detector& SetupDetector() {
  static const position::Detector detector;
  return detector;
}

// Gathers the folders the setup search starts from. A missing home directory fails the whole call,
// while a missing documents folder or an unset LOCALAPPDATA variable only leaves that field at its
// default.
Result<setup::UserFolders> CurrentUserFolders() {
  auto home = platform::HomeDir();
  if (!home.ok()) return home.error();
  setup::UserFolders folders;
  folders.home = *home;
  if (auto documents = platform::DocumentsDir(); documents.ok()) folders.documents = *documents;
  if (const char* local = std::getenv("LOCALAPPDATA")) folders.local_app_data = local;
  return folders;
}

// Keeps a path only when setup::IsFolder accepts it and yields an empty string otherwise, so a
// configured path that no longer exists is not used as a dialog's starting folder.
std::string IfFolder(const std::string& path) { return setup::IsFolder(path) ? path : std::string(); }

}  // namespace

// Answers the configured logs folder when `logs` is true and the screenshot folder otherwise; with
// no configuration loaded the answer is an empty string.
std::string App::ConfiguredFolder(bool logs) const {
  const auto current_config = CurrentConfig();
  if (!current_config) return "";
  return logs ? current_config->logs_dir : current_config->screenshot_dir;
}

Result<std::string> App::GetDefaultScreenshotDir() const {
  auto folders = CurrentUserFolders();
  if (!folders.ok()) return folders.error();
  // The screenshot search also gets the configured screenshot folder, while the logs search below
  // gets only the user folders.
  return setup::FindScreenshotDir(ConfiguredFolder(false), *folders);
}

Result<std::string> App::GetDefaultLogsDir() const {
  auto folders = CurrentUserFolders();
  if (!folders.ok()) return folders.error();
  return setup::FindLogsDir(*folders);
}

Result<std::string> App::SelectScreenshotDirectory() {
  // Without a dialog service the call succeeds with an empty path rather than returning an error.
  if (services_.dialogs == nullptr) return std::string();
  return services_.dialogs->ChooseFolder("Select Screenshot Directory", IfFolder(ConfiguredFolder(false)));
}

Result<std::string> App::SelectLogsDirectory() {
  if (services_.dialogs == nullptr) return std::string();
  return services_.dialogs->ChooseFolder("Select Logs Directory", IfFolder(ConfiguredFolder(true)));
}

Result<std::string> App::SelectScreenshotFileDirectory() {
  if (services_.dialogs == nullptr) return std::string();
  std::string start = IfFolder(ConfiguredFolder(false));
  // When the configured folder is unset or missing, the file chooser starts in the documents
  // folder instead, or with no start folder when that is unavailable too.
  if (start.empty()) {
    if (auto documents = platform::DocumentsDir(); documents.ok()) start = IfFolder(*documents);
  }
  auto chosen = services_.dialogs->ChooseFile("Choose an existing in-raid Tarkov screenshot", start,
                                              {"Tarkov screenshots", "*.png;*.jpg;*.jpeg"});
  // A failed call or an empty choice is returned unchanged. Only a picked file goes on to
  // ScreenshotFolderOf, which works out the folder from that file with the shared detector.
  if (!chosen.ok() || chosen->empty()) return chosen;
  return setup::ScreenshotFolderOf(*chosen, SetupDetector());
}

Result<Json> App::InspectSetupDirectory(const std::string& path, const std::string& kind) const {
  // The kind text is parsed first, so an unknown kind fails before any folder is inspected.
  auto folder_kind = setup::ParseFolderKind(kind);
  if (!folder_kind.ok()) return folder_kind.error();
  return setup::ToJson(setup::InspectSetupDirectory(path, *folder_kind, SetupDetector()));
}

core::Status App::OpenSetupDirectory(const std::string& kind) {
  auto folder_kind = setup::ParseFolderKind(kind);
  if (!folder_kind.ok()) return folder_kind.error();
  // Only the configured folder of the requested kind is opened, and only after the inspection
  // marks it valid; otherwise the inspection's message becomes the error.
  auto info = setup::InspectSetupDirectory(ConfiguredFolder(*folder_kind == setup::FolderKind::kLogs),
                                           *folder_kind, SetupDetector());
  if (!info.valid) return core::Error(info.message);
  return services_.open_folder(info.path);
}

core::Status App::OpenSetupDocuments() {
  auto documents = platform::DocumentsDir();
  if (!documents.ok()) return documents.error();
  return services_.open_folder(*documents);
}

// Registers the setup methods by name for the page. The methods without arguments ignore their
// Json input; the two that take arguments read them by position, with the path before the kind.
void App::BindSetupMethods(bridge::Registry& r) {
  r.Bind("GetDefaultScreenshotDir", [this](const Json&) { return Reply(GetDefaultScreenshotDir()); });
  r.Bind("GetDefaultLogsDir", [this](const Json&) { return Reply(GetDefaultLogsDir()); });
  r.Bind("SelectScreenshotDirectory", [this](const Json&) { return Reply(SelectScreenshotDirectory()); });
  r.Bind("SelectLogsDirectory", [this](const Json&) { return Reply(SelectLogsDirectory()); });
  r.Bind("SelectScreenshotFileDirectory", [this](const Json&) { return Reply(SelectScreenshotFileDirectory()); });
  r.Bind("InspectSetupDirectory", [this](const Json& args) -> Result<Json> {
    auto path = Arg<std::string>(args, 0, "InspectSetupDirectory");
    if (!path.ok()) return path.error();
    auto kind = Arg<std::string>(args, 1, "InspectSetupDirectory");
    if (!kind.ok()) return kind.error();
    return InspectSetupDirectory(*path, *kind);
  });
  r.Bind("OpenSetupDirectory", [this](const Json& args) -> Result<Json> {
    auto kind = Arg<std::string>(args, 0, "OpenSetupDirectory");
    if (!kind.ok()) return kind.error();
    return Reply(OpenSetupDirectory(*kind));
  });
  r.Bind("OpenSetupDocuments", [this](const Json&) { return Reply(OpenSetupDocuments()); });
}

}  // namespace skelda::app
