// Reads one NUL-terminated field in place from [cursor, end). A reader
// either consumes the whole field (cursor moves past its NUL) and returns
// true, or finds it incomplete and returns false without moving the cursor.
// Numbers follow atoi/atof semantics and never depend on the locale.
#pragma once

#include <string>

namespace ordrelay {

bool readIntField(const char*& cursor, const char* end, int& out);
bool readLongField(const char*& cursor, const char* end, int& out);
bool readBoolField(const char*& cursor, const char* end, bool& out);
bool readDoubleField(const char*& cursor, const char* end, double& out);
bool readStringField(const char*& cursor, const char* end, std::string& out);
bool readIntOrUnsetField(const char*& cursor, const char* end, int& out);
bool readDoubleOrUnsetField(const char*& cursor, const char* end, double& out);

// atoi / atof over [first, last) (stops early at the first character that
// cannot continue the number; no number gives 0).
int parseIntLenient(const char* first, const char* last);
double parseDoubleLenient(const char* first, const char* last);

}  // namespace ordrelay
