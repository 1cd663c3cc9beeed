// --json output: a small JSON writer for the tool's reports.
#include "json_out.h"

#include <cmath>

namespace tool {

// See json_out.h.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    // The byte is taken as unsigned so that UTF-8 bytes of 0x80 and above fail the control test
    // below; as negative chars they would pass it.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

JsonValue JsonValue::object() { return JsonValue('{', '}'); }
JsonValue JsonValue::array() { return JsonValue('[', ']'); }

// See json_out.h.
JsonValue& JsonValue::add(const char* key, const std::string& jsonText) {
    // An empty body_ means no member yet, so the separator goes before each member but the first.
    // jsonText is spliced in unescaped and must already be valid JSON.
    if (!body_.empty()) body_ += ", ";
    body_ += jsonString(key) + ": " + jsonText;
    return *this;
}

// See json_out.h.
JsonValue& JsonValue::push(const std::string& jsonText) {
    if (!body_.empty()) body_ += ", ";
    body_ += jsonText;
    return *this;
}

std::string jsonInt(long long v) { return std::to_string(v); }
std::string jsonUint(unsigned long long v) { return std::to_string(v); }
std::string jsonBool(bool v) { return v ? "true" : "false"; }

// See json_out.h.
std::string jsonReal(double v) {
    // JSON has no spelling for NaN or infinity.
    if (!std::isfinite(v)) return "null";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", v);
    // Trailing zeros say nothing.
    std::string s = buf;
    while (s.size() > 1 && s.back() == '0') s.pop_back();
    // 2.500000 has become 2.5 by now, while 3.000000 stopped at "3." and loses its point here. The
    // point also shields the zeros of 100.
    if (s.back() == '.') s.pop_back();
    return s;
}

// See json_out.h.
JsonValue jsonReport(const char* kind) {
    return JsonValue::object().add("kind", jsonString(kind)).add("schema", jsonInt(kJsonSchema));
}

// See json_out.h.
void writeJsonLine(FILE* out, const JsonValue& value) {
    std::fprintf(out, "%s\n", value.text().c_str());
    // A pipe is fully buffered, so without the flush a reader would get reports late.
    std::fflush(out);
}

}  // namespace tool
