// Automation values in and out of bus messages: a call's arguments read as
// whatever basic type (or variant of one) the script sent, and a method's
// result appended to its reply.
#pragma once

#include <string>

#include "automation/automation_value.h"

struct sd_bus_message;

namespace ordrelay {

// Reads the message's next argument, a complete type: basic types and
// variants of them convert, containers and file descriptors are skipped and
// described. Negative errno when the message cannot be read on.
int ReadBusValue(sd_bus_message* message, AutomationValue& out);

// Appends a method's result: text as s, bool as b, long as i, nothing for no
// result, a variant holding d or s. Negative errno when the message refuses it.
int AppendBusResult(sd_bus_message* message, const AutomationResult& result);
// Appends a text as s, made a valid bus string first (see BusText).
int AppendBusText(sd_bus_message* message, const std::string& text);

// strerror of a (negative or positive) errno.
std::string ErrnoText(int error);

}  // namespace ordrelay
