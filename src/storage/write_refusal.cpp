/*
 * Sorts a server's error answer into a kind, by its text first and by its status only when the
 * text names no known refusal.
 */
#include "storage/write_refusal.hpp"

namespace skelmor::storage {

brix::ErrorKind WriteRefusalKind(std::string_view serverText) {
  using enum brix::ErrorKind;
  static constexpr struct {
    std::string_view fragment;
    brix::ErrorKind kind;
  } kRefusals[] = {{"unable to parse", Unparsable},
                   {"field type conflict", FieldTypeConflict},
                   {"retention policy not found", MissingTarget}};
  // The table order is the precedence when a text holds several fragments.
  for (const auto& refusal : kRefusals) {
    if (serverText.find(refusal.fragment) != std::string_view::npos) return refusal.kind;
  }
  return Other;
}

brix::ErrorKind StatusKind(long status) {
  return status == 401 || status == 403 ? brix::ErrorKind::Unauthorized : brix::ErrorKind::Other;
}

brix::Error AnswerError(long status, std::string serverText) {
  // The kind must be read before the text is moved into the error. A 401 saying "unable to parse"
  // becomes Unparsable, not Unauthorized.
  brix::ErrorKind kind = WriteRefusalKind(serverText);
  if (kind == brix::ErrorKind::Other) kind = StatusKind(status);
  return brix::Error(std::move(serverText), kind);
}

}  // namespace skelmor::storage
