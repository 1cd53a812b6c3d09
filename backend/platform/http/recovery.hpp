#pragma once
// Recovery from unexpected exceptions. An exception that escapes an operation is a bug:
// the request ends with HTTP 500 and an empty body, a report with the exception's text
// and the stack where it was thrown goes to standard error, and the server goes on.
#include "platform/http/context.hpp"

namespace tamrel::http {

// The recovery step; the steps in front of it still see the final status 500.
Step Recovery();

// Writes the report of the exception currently being handled (call inside a catch block).
void ReportPanic(const Context& c);

}  // namespace tamrel::http
