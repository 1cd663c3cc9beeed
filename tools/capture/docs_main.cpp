// senvora-capture-docs: writes the capture tool's man page ("man") or its
// bash completion ("bash") on standard output, both made from the option
// table the tool's own parser and --help use, so none of them can drift.
// Run at build time; not installed.
#include <cstdio>
#include <cstring>
#include <string>

#include "exit_codes.h"
#include "man_page.h"
#include "options.h"

namespace {

using tool::Complete;
using tool::OptionDoc;

// The man page, in roff, on standard output.
void man() {
    tool::ManPage page;
    page.name = "senvora-capture";
    page.purpose = "list Senvora camera boards, set a sensor up and capture frames";
    page.synopsis = {"\\-\\-list", "[\\fIoptions\\fR]"};
    page.summary = tool::toolSummary();
    page.options = tool::optionDocs();
    page.exits = tool::exitDocs();
    page.examples = tool::exampleLines();
    page.seeAlso = "The SDK's documentation: capture-tool.md, controls.md, permissions.md "
                   "(installed under share/doc/senvora).";
    tool::writeManPage(stdout, page);
}

// The bash completion: option names after '-', the value words of options
// that have them, file names for file options, nothing for numbers and
// names. An optional value (--trigger=KIND) is completed only after '='.
void bash() {
    std::string all, files, words, optional, values;
    for (const OptionDoc& d : tool::optionDocs()) {
        std::string names = std::string("--") + d.longName;
        if (d.shortName) names = std::string("-") + d.shortName + "|" + names;
        all += std::string(" --") + d.longName;
        if (d.shortName) all += std::string(" -") + d.shortName;
        if (!d.arg) continue;
        std::string wordCase;
        if (d.complete == Complete::Words)
            wordCase = "        " + names + ") COMPREPLY=($(compgen -W \"" + d.words + "\" -- \"$cur\")); return ;;\n";
        if (d.optionalArg) optional += wordCase;
        else if (d.complete == Complete::Words) words += wordCase;
        else if (d.complete == Complete::File) files += (files.empty() ? "" : "|") + names;
        else values += (values.empty() ? "" : "|") + names;
    }
    std::printf("# bash completion for senvora-capture, generated from its option table\n"
                "_senvora_capture() {\n"
                "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} eq=\n"
                "    # --name=VALUE: bash may split the word at '=', or keep it whole\n"
                "    if [[ $cur == = ]]; then eq=1; cur=;\n"
                "    elif [[ $prev == = && $COMP_CWORD -ge 2 ]]; then eq=1; prev=${COMP_WORDS[COMP_CWORD-2]};\n"
                "    elif [[ $cur == --*=* ]]; then eq=1; prev=${cur%%%%=*}; cur=${cur#*=}; fi\n"
                "    if [[ -n $eq ]]; then\n"
                "        case $prev in\n"
                "%s"
                "        esac\n"
                "    fi\n"
                "    case $prev in\n"
                "%s"
                "        %s) COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
                "        %s) COMPREPLY=(); return ;;\n"
                "    esac\n"
                "    if [[ $cur == -* ]]; then\n"
                "        COMPREPLY=($(compgen -W \"%s\" -- \"$cur\"))\n"
                "    fi\n"
                "}\n"
                "complete -o bashdefault -o default -F _senvora_capture senvora-capture\n",
                optional.c_str(), words.c_str(), files.c_str(), values.c_str(), all.c_str() + 1);
}

}  // namespace

// senvora-capture-docs man|bash. Returns 0, or 1 for another argument.
int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "man") == 0) {
        man();
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "bash") == 0) {
        bash();
        return 0;
    }
    std::fprintf(stderr, "usage: senvora-capture-docs man|bash\n");
    return 1;
}
