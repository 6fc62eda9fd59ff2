// Writes the module's type stub from its template: @SETTINGS@ becomes the
// settings' parameters and @SETTINGS_DOC@ their lines of documentation, as
// the module itself gives them.
//
//   write_stub TEMPLATE STUB
#include <fstream>
#include <iostream>
#include <sstream>

#include "setting_text.h"

namespace {

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: write_stub TEMPLATE STUB\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
        std::cerr << "write_stub: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::string stub = text.str();
    replace_all(stub, "@SETTINGS@", gleamix_python::settings_parameters());
    replace_all(stub, "@SETTINGS_DOC@", gleamix_python::settings_doc("    "));
    std::ofstream out(argv[2]);
    out << stub;
    out.close();
    if (!out) {
        std::cerr << "write_stub: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
