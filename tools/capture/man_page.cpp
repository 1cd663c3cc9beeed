// The man page writer.
#include "man_page.h"

#include <cctype>
#include <cstring>

namespace tool {

// Escapes text for roff (see the header).
std::string roff(const std::string& text) {
    std::string out;
    // Starts true because callers put the result at the start of an output line, where a leading
    // '.' or '\'' would be read as a roff request.
    bool lineStart = true;
    for (char ch : text) {
        // The zero-width \& goes in front and the character itself still follows below, so ".5"
        // becomes "\&.5".
        if (lineStart && (ch == '.' || ch == '\'')) out += "\\&";
        if (ch == '\\') out += "\\e";
        else if (ch == '-') out += "\\-";
        else out += ch;
        lineStart = ch == '\n';
    }
    return out;
}

namespace {

// text with its line breaks as blanks.
std::string oneLine(const char* text) {
    std::string s = text;
    for (char& ch : s)
        if (ch == '\n') ch = ' ';
    return s;
}

}  // namespace

// The page: NAME, SYNOPSIS, DESCRIPTION, OPTIONS by section, EXIT STATUS,
// EXAMPLES, SEE ALSO.
void writeManPage(FILE* out, const ManPage& page) {
    std::string title;
    // The cast matters: toupper is undefined for a negative char other than EOF.
    for (char ch : page.name) title += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string name = roff(page.name);
    std::fprintf(out, ".TH %s 1 \"\" \"Senvora SDK %s\" \"User Commands\"\n", roff(title).c_str(), SENVORA_VERSION);
    std::fprintf(out, ".SH NAME\n%s \\- %s\n", name.c_str(), roff(page.purpose).c_str());
    std::fprintf(out, ".SH SYNOPSIS\n");
    // Synopsis lines are already roff, so escaping them again would print their font changes as
    // text.
    for (size_t i = 0; i < page.synopsis.size(); ++i)
        std::fprintf(out, "%s.B %s\n%s\n", i ? ".br\n" : "", name.c_str(), page.synopsis[i].c_str());
    std::fprintf(out, ".SH DESCRIPTION\n%s\n", roff(page.summary).c_str());
    std::fprintf(out, ".SH OPTIONS\n");
    const char* section = nullptr;
    for (const OptionDoc& d : page.options) {
        // Compares with the previous entry only, so options of one section must be adjacent or its
        // heading appears twice.
        if (section == nullptr || std::strcmp(section, d.section) != 0) {
            section = d.section;
            std::fprintf(out, ".SS %s\n", roff(section).c_str());
        }
        std::fprintf(out, ".TP\n");
        std::string label;
        // For 'o', "output", "PATTERN" the label becomes \fB\-o\fR, \fB\-\-output\fR
        // \fIPATTERN\fR; an optional argument gives [=\fIKIND\fR] instead.
        if (d.shortName) label += std::string("\\fB\\-") + d.shortName + "\\fR, ";
        label += std::string("\\fB\\-\\-") + roff(d.longName) + "\\fR";
        if (d.arg) {
            label += d.optionalArg ? "[=\\fI" : " \\fI";
            label += roff(d.arg) + "\\fR" + (d.optionalArg ? "]" : "");
        }
        // Joining the lines before escaping leaves only the first character of the help in need of
        // line-start protection.
        std::fprintf(out, "%s\n%s\n", label.c_str(), roff(oneLine(d.help)).c_str());
    }
    std::fprintf(out, ".SH EXIT STATUS\n");
    for (const ExitDoc& e : page.exits) std::fprintf(out, ".TP\n.B %d\n%s\n", e.code, roff(oneLine(e.meaning)).c_str());
    std::fprintf(out, ".SH EXAMPLES\n");
    for (const std::string& line : page.examples) std::fprintf(out, ".PP\n.nf\n%s\n.fi\n", roff(line).c_str());
    std::fprintf(out, ".SH SEE ALSO\n%s\n", roff(page.seeAlso).c_str());
}

}  // namespace tool
