// Writes qvl's manual page (roff) to the file named on the command line: the
// help texts of every verb, the options, the exit statuses.
#include <cstdio>
#include <exception>

#include "Verbs.h"
#include "host/output/OutputFile.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qvl_manpage OUT.1\n");
        return 2;
    }
    try {
        const std::string page = qvl::tool::manPage();
        qvl::writeFileAtomically(argv[1], {reinterpret_cast<const uint8_t*>(page.data()), page.size()});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qvl_manpage: %s\n", e.what());
        return 1;
    }
    return 0;
}
