/* The element's register-list property is read by the tools' one reader
 * (tools/common/register_reader.h), so that a list the capture tool accepts
 * the element accepts too, with the same messages. */
#ifndef SENVORA_GST_REGISTER_LIST_H
#define SENVORA_GST_REGISTER_LIST_H

#include "register_reader.h"

namespace senvora_gst {

using RegisterStep = tool::RegisterStep;

/* Reads the list at path into steps: "" or the problem for the user. */
inline std::string read_register_list(const std::string& path, std::vector<RegisterStep>& steps) {
    return tool::readRegisterList(path, steps);
}

}  // namespace senvora_gst

#endif
