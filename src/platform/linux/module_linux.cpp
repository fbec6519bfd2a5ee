#include <dlfcn.h>

#include "platform/module.h"

namespace skelda::platform {

core::Result<void*> LoadModuleSymbol(const std::string& path, const std::string& symbol) {
  // Functions bind on first call, as they do for a program's own libraries: binding the whole
  // call table of the window toolkit's libraries at once took 7 ms of the window's opening.
  void* module = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (module == nullptr) {
    const char* reason = ::dlerror();
    return core::Error("load " + path + ": " + (reason != nullptr ? reason : "unknown error"));
  }
  ::dlerror();
  void* address = ::dlsym(module, symbol.c_str());
  if (address == nullptr) return core::Error("load " + path + ": no entry point " + symbol);
  return address;
}

}  // namespace skelda::platform
