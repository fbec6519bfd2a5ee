// Folder and file dialogs through the common item dialog (IFileOpenDialog), with Win32 and COM only.
#include <windows.h>
#include <shobjidl.h>

#include <memory>
#include <vector>

#include "platform/dialogs.h"
#include "platform/windows/wide.h"

namespace skelda::platform {

namespace {

// Releases a COM interface when it goes out of scope.
template <typename T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p != nullptr) p->Release();
  }
  T* operator->() const { return p; }
};

// Initialises COM for the calling thread (apartment-threaded, as the dialogs need) for the scope.
class ComScope {
 public:
  // COM is initialised apartment-threaded for the dialog, with OLE1 DDE turned off.
  ComScope() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComScope() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  // RPC_E_CHANGED_MODE means the thread already runs COM in another mode, and the dialog is tried
  // anyway. The destructor skips CoUninitialize for that code because it counts as a failure.
  HRESULT result() const { return result_ == RPC_E_CHANGED_MODE ? S_OK : result_; }

 private:
  HRESULT result_;
};

core::Error Failure(const char* what, HRESULT result) {
  return core::Error(win32::SystemError(what, static_cast<DWORD>(result)));
}

class Win32Dialogs final : public Dialogs {
 public:
  explicit Win32Dialogs(HWND owner) : owner_(owner) {}

  core::Result<std::string> ChooseFolder(const std::string& title, const std::string& start_folder) override {
    // Only folders with a file-system path can be chosen, and the path must exist.
    return Show(title, start_folder, nullptr, FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
  }

  core::Result<std::string> ChooseFile(const std::string& title, const std::string& start_folder,
                                       const FileFilter& filter) override {
    // Both the chosen file and its folder must exist.
    return Show(title, start_folder, &filter, FOS_FORCEFILESYSTEM | FOS_FILEMUSTEXIST | FOS_PATHMUSTEXIST);
  }

 private:
  core::Result<std::string> Show(const std::string& title, const std::string& start_folder,
                                 const FileFilter* filter, FILEOPENDIALOGOPTIONS options) {
    ComScope com;
    if (FAILED(com.result())) return Failure("initialise COM", com.result());
    ComPtr<IFileOpenDialog> dialog;
    HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                  reinterpret_cast<void**>(&dialog.p));
    if (FAILED(hr)) return Failure("create the file dialog", hr);
    FILEOPENDIALOGOPTIONS current = 0;
    // The requested options are added to the dialog's defaults rather than replacing them.
    dialog->GetOptions(&current);
    dialog->SetOptions(current | options);
    std::wstring wide_title = win32::Widen(title);
    dialog->SetTitle(wide_title.c_str());
    // These strings are declared outside the if so that they live as long as the spec that points
    // into them.
    std::wstring filter_name, filter_patterns;
    if (filter != nullptr) {
      filter_name = win32::Widen(filter->name);
      filter_patterns = win32::Widen(filter->patterns);
      COMDLG_FILTERSPEC spec{filter_name.c_str(), filter_patterns.c_str()};
      dialog->SetFileTypes(1, &spec);
    }
    // A start folder that cannot be parsed is skipped, and the dialog opens in its own default
    // folder.
    if (!start_folder.empty()) {
      ComPtr<IShellItem> folder;
      std::wstring wide_folder = win32::Widen(start_folder);
      if (SUCCEEDED(SHCreateItemFromParsingName(wide_folder.c_str(), nullptr, IID_IShellItem,
                                                reinterpret_cast<void**>(&folder.p)))) {
        dialog->SetFolder(folder.p);
      }
    }
    hr = dialog->Show(owner_);
    // Cancelling is not an error: it answers an empty path, which callers read as no choice.
    if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::string();
    if (FAILED(hr)) return Failure("show the file dialog", hr);
    ComPtr<IShellItem> item;
    hr = dialog->GetResult(&item.p);
    if (FAILED(hr)) return Failure("read the dialog's choice", hr);
    PWSTR path = nullptr;
    // The path string is allocated by COM, so it is copied into UTF-8 and then freed with
    // CoTaskMemFree.
    hr = item->GetDisplayName(SIGDN_FILESYSPATH, &path);
    if (FAILED(hr)) return Failure("read the chosen path", hr);
    std::string chosen = win32::Narrow(path);
    CoTaskMemFree(path);
    return chosen;
  }

  HWND owner_;
};

}  // namespace

std::unique_ptr<Dialogs> NewWin32Dialogs(void* owner_window) {
  return std::make_unique<Win32Dialogs>(static_cast<HWND>(owner_window));
}

}  // namespace skelda::platform
