#include "brixlib/error.hpp"

namespace brix {

std::string Error::Text() const {
  if (!cause_) return message_;
  return message_ + ": " + cause_->Text();
}

const Error& Error::Root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

bool Error::Contains(std::string_view fragment) const {
  return Text().find(fragment) != std::string::npos;
}

}  // namespace brix
