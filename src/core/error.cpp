#include "core/error.h"

namespace skelda::core {

Error Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.message();
  return Error(std::move(text));
}

}  // namespace skelda::core
