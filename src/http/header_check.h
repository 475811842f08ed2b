// Header values that must never reach the wire. libcurl sends a value as it
// is, so a CR or LF in it (a credential pasted with its line break) would end
// the header line early and let the rest pass for headers of its own.
#pragma once

#include <vector>

#include "diag/error.h"
#include "http/message.h"

namespace dravo::http {

// The first header whose value holds a control character (CR, LF, tab, NUL,
// DEL or any other), named by its header name; its value is never part of
// the message, since it may be a credential.
Err CheckHeaderValues(const std::vector<Header>& headers);

}  // namespace dravo::http
