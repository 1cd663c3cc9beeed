/* Register lists in the capture tool's format: "REGISTER = VALUE" lines and
 * "delay MS" lines, numbers decimal or 0x hexadecimal, '#' starts a comment,
 * blank lines are skipped. */
#ifndef SENVORA_GST_REGISTER_LIST_H
#define SENVORA_GST_REGISTER_LIST_H

#include <cstdint>
#include <string>
#include <vector>

namespace senvora_gst {

struct RegisterStep {
    bool delay;       /* a pause instead of a write */
    uint32_t reg;
    uint32_t value;   /* the value, or the pause in milliseconds */
    int line;
};

/* Reads the list at path into steps. Returns an empty string, or the
 * problem as "PATH:LINE: what was expected" (or why the file cannot be read). */
std::string read_register_list(const std::string& path, std::vector<RegisterStep>& steps);

}  // namespace senvora_gst

#endif
