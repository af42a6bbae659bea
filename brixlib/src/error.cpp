/*
 * Reads an error as a chain linked by cause_, outermost first: Text joins the messages, Root finds
 * the innermost error and Kind the outermost specific kind.
 */
#include "brixlib/error.hpp"

namespace brix {

std::string Error::Text() const {
  if (!cause_) return message_;
  return message_ + ": " + cause_->Text();
}

const Error& Error::Root() const {
  // The result refers into this error's own chain, so it must not be used after the chain is gone.
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

ErrorKind Error::Kind() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // Other means "look deeper": Other over Unreachable over Unauthorized gives Unreachable.
    if (e->kind_ != ErrorKind::Other) return e->kind_;
  }
  return ErrorKind::Other;
}

std::string_view ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Other:
      return "Other";
    case ErrorKind::Unparsable:
      return "Unparsable";
    case ErrorKind::FieldTypeConflict:
      return "FieldTypeConflict";
    case ErrorKind::MissingTarget:
      return "MissingTarget";
    case ErrorKind::Unreachable:
      return "Unreachable";
    case ErrorKind::Unauthorized:
      return "Unauthorized";
    case ErrorKind::NotSupported:
      return "NotSupported";
    case ErrorKind::InvalidInput:
      return "InvalidInput";
  }
  return "Other";
}

}  // namespace brix
