#include "app/batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "app/make_picture.h"
#include "app/options.h"
#include "base/parallel.h"
#include "base/run_memory.h"
#include "gleamix/error.h"
#include "image/codecs.h"

namespace gleamix {

std::string output_in_directory(const CommandLine& c, const std::string& dir, const std::string& input) {
    std::filesystem::path name = std::filesystem::path(input).filename();
    if (name.empty() || name == "." || name == "..") return "";
    // Replaces the last extension only: a.b.tga written as PNG becomes a.b.png.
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
    return picture_job(c, input, outfile);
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

// The parts of the report of pictures made at once, each printed in its
// input's place: the first picture not yet finished prints as it goes, each
// later one into a buffer of its own until its turn comes, whatever order
// they finish in.
class PartsInOrder final : public ReportParts {
public:
    explicit PartsInOrder(std::size_t count) : parts_(count) {
        if (count > 0) parts_[0].shown.store(true);
    }

    void put(std::size_t part, std::FILE* to, const std::string& text) override {
        std::lock_guard held(lock_);
        if (part == turn_) {
            std::fputs(text.c_str(), to);
        } else {
            parts_[part].held.emplace_back(to, text);
        }
    }
    void flush(std::size_t part, std::FILE* to) override {
        std::lock_guard held(lock_);
        if (part == turn_) std::fflush(to);
    }
    // Part `part` is complete: the complete parts after it follow, then the
    // text so far of the first that is not, which prints as it goes from
    // then on.
    void finish(std::size_t part) {
        std::lock_guard held(lock_);
        parts_[part].finished = true;
        while (turn_ < parts_.size() && parts_[turn_].finished) {
            if (++turn_ == parts_.size()) break;
            Part& next = parts_[turn_];
            for (const auto& [to, text] : next.held) std::fputs(text.c_str(), to);
            for (const auto& [to, text] : next.held) std::fflush(to);
            next.held.clear();
        }
        if (turn_ < parts_.size()) parts_[turn_].shown.store(true);
    }
    // Whether the part prints as it goes.
    const std::atomic<bool>* shown(std::size_t part) const { return &parts_[part].shown; }

private:
    struct Part {
        std::vector<std::pair<std::FILE*, std::string>> held;
        bool finished = false;
        std::atomic<bool> shown{false};
    };
    std::mutex lock_;
    std::vector<Part> parts_;
    std::size_t turn_ = 0;
};

// The message of a picture that failed; empty when it was made.
std::string made(const CommandLine& c, const PictureJob& job, Report& report, const Console& console,
                 unsigned threads) {
    try {
        make_picture(c, job, report, console, threads);
        return "";
    } catch (const Error& e) {
        return e.what();
    } catch (const std::bad_alloc&) {
        return "Could not allocate memory.\n";
    } catch (const std::exception& e) {
        return "Unexpected failure: " + std::string(e.what()) + ".\n";
    } catch (...) {
        return "Unexpected internal failure.\n";
    }
}

// Pictures made at once, and the cores their work shares: one a core, as
// small pictures spend most of their time reading and writing on one thread,
// each picture taking the cores the others leave; and an eighth more, to run
// while others wait for their outputs to reach the disk (about a tenth of a
// small picture's time).  At most as many as the writes under way that a
// signal can clean up after (image/atomic_output.cpp).
unsigned cores_shared(unsigned threads) {
    threads = std::max(threads, 1u);
    return threads > 1 ? threads + (threads + 7) / 8 : 1;
}

unsigned pictures_in_flight(unsigned threads, std::size_t pictures) {
    return static_cast<unsigned>(std::min<std::size_t>({cores_shared(threads), pictures, 32}));
}

}  // namespace

void run_batch(const CommandLine& c, const Console& console, unsigned threads) {
    make_output_directory(*c.output_dir);
    Report report(c.quiet ? nullptr : console.out);
    report_settings(report, c.settings);
    // Planned in the order of the inputs: the first of two inputs with one
    // output is the one written.
    const std::size_t count = c.inputs.size();
    const Inputs inputs = files_of(c.inputs);
    std::set<std::string> outputs;
    std::vector<std::optional<PictureJob>> jobs(count);
    std::vector<std::string> messages(count);
    for (std::size_t k = 0; k < count; ++k) {
        try {
            jobs[k] = plan_picture(c, c.inputs[k], inputs, outputs);
        } catch (const Error& e) {
            messages[k] = e.what();
        }
    }
    PartsInOrder parts(count);
    RunsAtOnce runs;
    {
        const CoreShare share(cores_shared(threads));
        parallel_for(pictures_in_flight(threads, count), count, [&](std::size_t k, unsigned) {
            Report part(report.stream(), parts, k);
            if (jobs[k]) {
                RunsAtOnce::Place place(runs);
                PictureJob job = *jobs[k];
                job.place = &place;
                job.shown = parts.shown(k);
                messages[k] = made(c, job, part, console, threads);
            }
            if (messages[k].empty()) {
                part.put(" done\n");
            } else {
                part.put(part.line_open() ? " failed\n" : c.inputs[k] + ": failed\n");
            }
            part.flush();
            parts.finish(k);
        });
    }
    report.flush();
    std::string failures;
    std::size_t failed = 0;
    for (std::size_t k = 0; k < count; ++k) {
        if (messages[k].empty()) continue;
        failures += c.inputs[k] + ": " + messages[k];
        ++failed;
    }
    if (failed > 0) {
        throw Error(failures + format_message("%zu of %zu pictures failed.\n", failed, count));
    }
}

}  // namespace gleamix
