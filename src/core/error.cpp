/*
 * Builds error texts in the "context: cause" form and turns errno codes into lower-case system
 * messages.
 */
#include "core/error.h"

#include <system_error>

namespace skelda::core {

Error Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.message();
  return Error(std::move(text));
}

std::string ErrnoText(int err) {
  std::string text = std::generic_category().message(err);
  // Only an ASCII capital is lowered; an empty text stays empty.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error ErrnoError(std::string_view what, int err) { return Wrap(what, Error(ErrnoText(err))); }

}  // namespace skelda::core
