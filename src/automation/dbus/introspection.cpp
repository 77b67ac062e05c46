/*
 * Builds, once, the XML that answers Introspect for the object. It holds the document type header,
 * then the automation interface text from AutomationInterfaceXml, then the Ordrelay.Control
 * interface with Halt, Resume, GetGuard and the GuardChanged signal. The standard Properties,
 * Introspectable and Peer interfaces follow. GuardChanged's arguments, a boolean then a string,
 * follow the order of SignalSink::GuardChanged's halted and reason.
 */
#include "automation/dbus/introspection.h"

#include "automation/automation_methods.h"

namespace ordrelay {

const std::string& IntrospectionXml() {
    // A function-local static is built on the first call and initialised under C++11's thread-safe
    // rules, so AutomationInterfaceXml is called only once. The + chain works because the joined
    // header literals meet the std::string it returns, and each literal after that appends to a
    // std::string.
    static const std::string xml =
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
        "<node>\n" +
        AutomationInterfaceXml() +
        "  <interface name=\"Ordrelay.Control\">\n"
        "    <method name=\"Halt\">\n"
        "      <arg name=\"Reason\" type=\"s\" direction=\"in\"/>\n"
        "    </method>\n"
        "    <method name=\"Resume\"/>\n"
        "    <method name=\"GetGuard\">\n"
        "      <arg name=\"Guard\" type=\"s\" direction=\"out\"/>\n"
        "    </method>\n"
        "    <signal name=\"GuardChanged\">\n"
        "      <arg name=\"Halted\" type=\"b\"/>\n"
        "      <arg name=\"Reason\" type=\"s\"/>\n"
        "    </signal>\n"
        "  </interface>\n"
        "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
        "    <method name=\"Get\">\n"
        "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
        "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
        "      <arg name=\"value\" type=\"v\" direction=\"out\"/>\n"
        "    </method>\n"
        "    <method name=\"Set\">\n"
        "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
        "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
        "      <arg name=\"value\" type=\"v\" direction=\"in\"/>\n"
        "    </method>\n"
        "    <method name=\"GetAll\">\n"
        "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
        "      <arg name=\"values\" type=\"a{sv}\" direction=\"out\"/>\n"
        "    </method>\n"
        "    <signal name=\"PropertiesChanged\">\n"
        "      <arg name=\"interface_name\" type=\"s\" direction=\"out\"/>\n"
        "      <arg name=\"changed_properties\" type=\"a{sv}\" direction=\"out\"/>\n"
        "      <arg name=\"invalidated_properties\" type=\"as\" direction=\"out\"/>\n"
        "    </signal>\n"
        "  </interface>\n"
        "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
        "    <method name=\"Introspect\">\n"
        "      <arg name=\"xml_data\" type=\"s\" direction=\"out\"/>\n"
        "    </method>\n"
        "  </interface>\n"
        "  <interface name=\"org.freedesktop.DBus.Peer\">\n"
        "    <method name=\"Ping\"/>\n"
        "    <method name=\"GetMachineId\">\n"
        "      <arg name=\"machine_uuid\" type=\"s\" direction=\"out\"/>\n"
        "    </method>\n"
        "  </interface>\n"
        "</node>\n";
    // The same string lives for the rest of the program, so callers may hold the reference without
    // copying.
    return xml;
}

}  // namespace ordrelay
