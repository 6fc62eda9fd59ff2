/*
 * Makes a list of pictures one after another into one directory. Each input is first given its
 * output name, which no earlier input may have claimed, and is then made; whatever it throws
 * becomes text in a list of failures, and the loop goes on. The list is thrown as one Error only
 * after the last input.
 */
#include "app/batch.h"

#include <sys/stat.h>

#include <filesystem>
#include <exception>
#include <new>
#include <set>

#include "app/make_picture.h"
#include "app/options.h"
#include "gleamix/error.h"

namespace gleamix {

std::string output_in_directory(const CommandLine& c, const std::string& dir, const std::string& input) {
    std::filesystem::path name = std::filesystem::path(input).filename();
    if (name.empty() || name == "." || name == "..") return "";
    // Replaces the last extension only: a.b.tga written as PNG becomes a.b.png.
    if (c.format) name.replace_extension(extension_of(*c.format));
    return dir + (dir.back() == '/' ? "" : "/") + name.string();
}

namespace {

// Throws the message of a picture that cannot be made, before any work.
PictureJob plan_picture(const CommandLine& c, const std::string& input, std::set<std::string>& outputs) {
    const std::string outfile = output_in_directory(c, *c.output_dir, input);
    if (outfile.empty()) throw Error(format_message("No file name in %s to write under.\n", input.c_str()));
    // The name is claimed before the picture is made and stays claimed if that fails. Inputs
    // a/x.tga and b/x.tga both lead to x.tga, so the second is refused instead of overwriting the
    // first.
    if (!outputs.insert(outfile).second) {
        throw Error(format_message("Output %s is already written by an earlier input.\n", outfile.c_str()));
    }
    return {input, outfile, output_format(c, outfile)};
}

}  // namespace

void run_batch(const CommandLine& c, const Console& console, unsigned threads) {
    struct stat st {};
    // stat follows symbolic links, so a link to a directory is accepted.
    if (::stat(c.output_dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw Error(format_message("No directory %s to write into.\n", c.output_dir->c_str()));
    }
    Report report(c.quiet ? nullptr : console.out);
    report_settings(report, c.settings);
    std::set<std::string> outputs;
    std::string failures;
    std::size_t failed = 0;
    for (const std::string& input : c.inputs) {
        std::string message;
        try {
            make_picture(c, plan_picture(c, input, outputs), report, console, threads);
        } catch (const Error& e) {
            message = e.what();
        } catch (const std::bad_alloc&) {
            // bad_alloc is itself a std::exception, so its handler has to come before the general
            // one.
            message = "Could not allocate memory.\n";
        } catch (const std::exception& e) {
            message = "Unexpected failure: " + std::string(e.what()) + ".\n";
        }
        if (message.empty()) {
            report.put(" done\n");
            continue;
        }
        report.put(report.line_open() ? " failed\n" : input + ": failed\n");
        report.flush();
        failures += input + ": " + message;
        ++failed;
    }
    report.flush();
    if (failed > 0) {
        throw Error(failures + format_message("%zu of %zu pictures failed.\n", failed, c.inputs.size()));
    }
}

}  // namespace gleamix
