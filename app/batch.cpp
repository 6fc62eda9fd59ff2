#include "app/batch.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <map>
#include <new>
#include <set>
#include <utility>

#include "app/make_picture.h"
#include "app/options.h"
#include "gleamix/error.h"
#include "image/codecs.h"

namespace gleamix {

std::string output_in_directory(const CommandLine& c, const std::string& dir, const std::string& input) {
    std::filesystem::path name = std::filesystem::path(input).filename();
    if (name.empty() || name == "." || name == "..") return "";
    if (c.format) name.replace_extension(extension_of(*c.format));
    return dir + (dir.back() == '/' ? "" : "/") + name.string();
}

namespace {

// The files the inputs name, after links, hard links included: no output of
// the batch may replace one of them.
using FileId = std::pair<dev_t, ino_t>;
using Inputs = std::map<FileId, std::string>;

Inputs files_of(const std::vector<std::string>& inputs) {
    Inputs files;
    for (const std::string& input : inputs) {
        struct stat st {};
        if (::stat(input.c_str(), &st) == 0) files.emplace(FileId{st.st_dev, st.st_ino}, input);
    }
    return files;
}

// Throws the message of a picture that cannot be made, before any work.
PictureJob plan_picture(const CommandLine& c, const std::string& input, const Inputs& inputs,
                        std::set<std::string>& outputs) {
    const std::string outfile = output_in_directory(c, *c.output_dir, input);
    if (outfile.empty()) throw Error(format_message("No file name in %s to write under.\n", input.c_str()));
    struct stat st {};
    if (::stat(outfile.c_str(), &st) == 0) {
        const auto it = inputs.find({st.st_dev, st.st_ino});
        if (it != inputs.end()) {
            throw Error(format_message("Output %s would replace the input %s.\n", outfile.c_str(), it->second.c_str()));
        }
    }
    if (!outputs.insert(outfile).second) {
        throw Error(format_message("Output %s is already written by an earlier input.\n", outfile.c_str()));
    }
    return {input, outfile, output_format(c, outfile)};
}

// The directory and every one missing above it, as mkdir -p makes them.
void make_output_directory(const std::string& dir) {
    std::error_code made;
    std::filesystem::create_directories(dir, made);
    struct stat st {};
    const bool there = ::stat(dir.c_str(), &st) == 0;
    if (there && S_ISDIR(st.st_mode)) return;
    const int error = there ? ENOTDIR : made ? made.value() : errno;
    throw Error(format_message("No directory %s to write into.\n%s\n", dir.c_str(), system_reason(error).c_str()));
}

}  // namespace

void run_batch(const CommandLine& c, const Console& console, unsigned threads) {
    make_output_directory(*c.output_dir);
    Report report(c.quiet ? nullptr : console.out);
    report_settings(report, c.settings);
    const Inputs inputs = files_of(c.inputs);
    std::set<std::string> outputs;
    std::string failures;
    std::size_t failed = 0;
    for (const std::string& input : c.inputs) {
        std::string message;
        try {
            make_picture(c, plan_picture(c, input, inputs, outputs), report, console, threads);
        } catch (const Error& e) {
            message = e.what();
        } catch (const std::bad_alloc&) {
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
