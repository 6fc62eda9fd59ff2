// Writes the module's type stub from its template: @SETTINGS@ becomes the
// positional settings' parameters, @KEYWORD_SETTINGS@ (with the marker of
// keyword-only ones) or @MORE_KEYWORD_SETTINGS@ (after one) the others', and
// @SETTINGS_DOC@ their lines of documentation, as the module gives them.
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
    // The positional settings, and after the keyword-only marker, the rest.
    const std::size_t positional = gleamix::positional_settings, all = gleamix::all_settings.size();
    const std::string keywords = gleamix_python::settings_parameters(positional, all, true);
    replace_all(stub, "@SETTINGS@", gleamix_python::settings_parameters(0, positional, false));
    replace_all(stub, "@KEYWORD_SETTINGS@", keywords.empty() ? "" : ", *" + keywords);
    replace_all(stub, "@MORE_KEYWORD_SETTINGS@", keywords);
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
