// --json: the tool's reports as JSON, one object per line, each naming its
// kind ("boards", "controls", "values", "registers", "summary"). The schema
// is docs/capture-tool.md's; it only ever grows (new keys, never renamed).
#ifndef SENVORA_TOOLS_JSON_OUT_H
#define SENVORA_TOOLS_JSON_OUT_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace tool {

// The schema version every object carries as "schema".
constexpr int kJsonSchema = 1;

// text as a JSON string: quoted, with ", \ and control characters escaped
// (bytes of 0x80 and above pass as they are).
std::string jsonString(const std::string& text);

// A JSON object or array built member by member; values are given as
// JSON text (jsonString for strings, the helpers below for the rest).
class JsonValue {
public:
    static JsonValue object();
    static JsonValue array();
    // Adds "key": value to an object.
    JsonValue& add(const char* key, const std::string& jsonText);
    JsonValue& add(const char* key, const JsonValue& value) { return add(key, value.text()); }
    // Appends value to an array.
    JsonValue& push(const std::string& jsonText);
    JsonValue& push(const JsonValue& value) { return push(value.text()); }
    std::string text() const { return open_ + body_ + close_; }

private:
    JsonValue(char open, char close) : open_(1, open), close_(1, close) {}
    std::string open_, body_, close_;
};

std::string jsonInt(long long v);
std::string jsonUint(unsigned long long v);
// A finite number with up to 6 decimals; null for NaN and infinities.
std::string jsonReal(double v);
std::string jsonBool(bool v);
inline std::string jsonNull() { return "null"; }

// A report object of kind: {"kind": KIND, "schema": 1, ...}.
JsonValue jsonReport(const char* kind);
// Writes value on one line of out and flushes it.
void writeJsonLine(FILE* out, const JsonValue& value);

}  // namespace tool

#endif
