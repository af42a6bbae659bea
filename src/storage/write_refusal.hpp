// The kinds of a time-series server's error answers.
//
// A server says why it refused a write only in its text, so the text is read here, once, where
// the answer comes in; everything after it (the collection process's writer above all) decides
// by the kind.
#pragma once

#include <string>
#include <string_view>

#include "brixlib/error.hpp"

namespace skelmor::storage {

// The refusal that a write's error text names, looked for in this order: "unable to parse"
// (Unparsable), "field type conflict" (FieldTypeConflict), "retention policy not found"
// (MissingTarget); Other for any other text. A text that names two refusals is the first.
// A 2.x server's missing bucket ("bucket \"x\" not found") is Other, as a 1.x server's missing
// database is: the writer retries such writes like any passing failure.
brix::ErrorKind WriteRefusalKind(std::string_view serverText);

// Unauthorized for the statuses 401 and 403, Other for the rest.
brix::ErrorKind StatusKind(long status);

// The error of a server's answer with `status` and the server's own text: the text unchanged,
// of the refusal it names, else of StatusKind(status).
brix::Error AnswerError(long status, std::string serverText);

}  // namespace skelmor::storage
