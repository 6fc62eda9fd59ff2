/*
 * Settles where the layer of spikes' light goes, in what format and whether it stands in for the
 * picture, and refuses choices that would overwrite the input or the output. layer_target is the
 * way in: it fills the target first, then checks it against the other names and the alpha option,
 * throwing Error at the first conflict. Names are compared through the file system, links
 * resolved, so the answer describes the moment of the call. Nothing is opened or written here.
 */
#include <sys/stat.h>

#include <cctype>

#include "app/command_line.h"
#include "app/make_picture.h"
#include "app/options.h"
#include "gleamix/error.h"
#include "image/atomic_output.h"
#include "image/file_formats.h"

namespace gleamix {

namespace {

std::pair<std::string, std::string> directory_and_name(const std::string& path) {
    // "out.png" gives {".", "out.png"} and "/out.png" gives {"/", "out.png"}; without the case for
    // slash 0 the root would come out as an empty directory name, which stat cannot find.
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether two names designate one file, after their links: the same file
// where both exist (hard links included), else the same name in the same
// directory, however either is spelled ("./out.png", "dir/../out.png").
bool names_one_file(const std::string& a, const std::string& b) {
    if (is_standard_output(a) || is_standard_output(b)) return is_standard_output(a) && is_standard_output(b);
    std::string ra, rb;
    try {
        ra = resolve_output_name(a);
        rb = resolve_output_name(b);
    } catch (const Error&) {
        return false;  // a loop of links, which the output's own opening refuses
    }
    struct stat sa {}, sb {};
    const bool a_there = ::stat(ra.c_str(), &sa) == 0, b_there = ::stat(rb.c_str(), &sb) == 0;
    // A file that exists and one that does not cannot be the same, so one missing name settles it.
    if (a_there || b_there) return a_there && b_there && same_file(sa, sb);
    const auto [da, na] = directory_and_name(ra);
    const auto [db, nb] = directory_and_name(rb);
    struct stat dir_a {}, dir_b {};
    // Neither file exists yet, so the directories are compared instead; one that cannot be
    // examined counts as different.
    return na == nb && ::stat(da.c_str(), &dir_a) == 0 && ::stat(db.c_str(), &dir_b) == 0 && same_file(dir_a, dir_b);
}

// The format a layer's name picks, refusing one that is not written.
FileFormat layer_format(const std::string& spelled, const std::string& file) {
    const std::string name = directory_and_name(file).second;
    const std::size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) {
        std::string extension = name.substr(dot + 1);
        for (char& ch : extension) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // Only a known format that cannot be written is refused here; an unknown extension goes on
        // to format_of_name.
        if (const FormatInfo* f = format_of_extension(extension); f && !f->write) {
            throw Error(format_message("Option %s: '%s' names a %s file, which gleamix does not write (%s).\n",
                                       spelled.c_str(), file.c_str(), f->title, format_list().c_str()));
        }
    }
    return format_of_name(file);
}

}  // namespace

std::optional<LayerTarget> layer_target(const CommandLine& c, const std::string& infile, const std::string& outfile) {
    if (!c.layer && !c.layer_only) return std::nullopt;
    LayerTarget t;
    const std::string spelled = c.layer_only ? "--layer-only" : "--layer";
    if (c.layer_only) {
        // The layer is the output itself here, so --format applies to it; a --layer file goes by
        // its name alone.
        t = {outfile, output_format(c, outfile), true};
    } else {
        t = {*c.layer, layer_format(spelled, *c.layer), outfile == "-"};
        if (!t.alone && names_one_file(t.file, outfile)) {
            throw Error(format_message("Option --layer: '%s' names the output %s; the layer needs a file of its own.\n",
                                       t.file.c_str(), outfile.c_str()));
        }
    }
    // Under --layer-only t.file is the output, so this also refuses writing the layer over its own
    // input.
    if (infile != "-" && !is_standard_output(t.file) && names_one_file(infile, t.file)) {
        throw Error(format_message("Option %s: '%s' names the input %s; the layer would replace it.\n",
                                   spelled.c_str(), t.file.c_str(), infile.c_str()));
    }
    if (c.layer_alpha && t.format != FileFormat::png && t.format != FileFormat::tiff) {
        throw Error(format_message("Option --layer-alpha: the layer %s is a %s file, which holds no alpha here; "
                                   "name a .png or .tif layer.\n",
                                   t.file.c_str(), format_info(t.format).title));
    }
    return t;
}

}  // namespace gleamix
