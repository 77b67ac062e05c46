// The introspection text of /Application: the automation interface as the
// method and signal tables describe it, and the standard interfaces the bus
// library answers for the object.
#pragma once

#include <string>

namespace ordrelay {

const std::string& IntrospectionXml();

}  // namespace ordrelay
